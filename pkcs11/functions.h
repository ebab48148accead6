// The implementations of the C_ functions, one file per area of Cryptoki
// (general_functions.cpp, slot_functions.cpp ...). Each runs under the
// module's lock (Run, global_state.h) and returns what it threw as its
// CK_RV; exports.cpp forwards the exported names to them.
#pragma once

#include "p11.h"

namespace p11 {

// General-purpose functions (general_functions.cpp).
CK_RV Initialize(CK_VOID_PTR initArgs);
// exports.cpp wraps this call and Initialize in its own catch, so an exception leaving either
// still becomes a return code.
CK_RV Finalize(CK_VOID_PTR reserved);
CK_RV GetInfo(CK_INFO_PTR info);

// Slot and token management (slot_functions.cpp).
CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
// Describes the slot, the reader's side; GetTokenInfo describes the token in it.
CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info);
CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info);
// `slot` is an output here, unlike in the neighbouring functions.
CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved);
// Follows the two-call convention: a null list asks for the count, and `count` is the room in
// entries when a list is given.
CK_RV GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count);
CK_RV GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);

// Session management and the legacy parallel functions (session_functions.cpp).
CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR session);
CK_RV CloseSession(CK_SESSION_HANDLE session);
CK_RV CloseAllSessions(CK_SLOT_ID slot);
CK_RV GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info);
// The PIN is counted by `length`, not ended by a zero byte.
CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length);
CK_RV Logout(CK_SESSION_HANDLE session);
CK_RV SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength, CK_UTF8CHAR_PTR newPin,
             CK_ULONG newLength);
// C_GetFunctionStatus and C_CancelFunction: CKR_FUNCTION_NOT_PARALLEL.
CK_RV NotParallel(CK_SESSION_HANDLE session);

// Object management (object_functions.cpp).
CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR entries,
                        CK_ULONG count);
CK_RV GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG_PTR size);
CK_RV DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
CK_RV SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR entries,
                        CK_ULONG count);
// Starts a search; FindObjects then hands out the matches in portions, and FindObjectsFinal closes
// it. A count of zero means a template that matches without conditions.
CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR entries, CK_ULONG count);
// `most` limits one portion, not the whole search, so callers repeat the call until `count` comes
// back as zero.
CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG most, CK_ULONG_PTR count);
CK_RV FindObjectsFinal(CK_SESSION_HANDLE session);

// Encryption and decryption (encryption_functions.cpp).
CK_RV EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
// A null `out` or too little room is answered with the needed length and leaves the operation
// running; success or an error ends it.
CK_RV EncryptOnce(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR outLength);
// For the symmetric ciphers only. An RSA operation is kept elsewhere in the session, so this
// answers CKR_OPERATION_NOT_INITIALIZED for it.
CK_RV EncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR out,
                    CK_ULONG_PTR outLength);
// With PKCS#7 padding there is output even after whole blocks: 16 bytes under AES give 32 in all.
CK_RV EncryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLength);
CK_RV DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
// For RSA a null `out` gets the modulus's length, while a buffer too small gets the exact one: for
// a 20-byte plaintext and room for 10, CKR_BUFFER_TOO_SMALL and 20. Calling again decrypts again.
CK_RV DecryptOnce(CK_SESSION_HANDLE session, CK_BYTE_PTR ciphertext, CK_ULONG length, CK_BYTE_PTR out,
                  CK_ULONG_PTR outLength);
// With padding, a block may be held back until more data or DecryptFinal shows whether it is the
// last, so the output can lag behind the input.
CK_RV DecryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR out,
                    CK_ULONG_PTR outLength);
// The padding is checked here, so plaintext already delivered by DecryptUpdate is not confirmed
// until this succeeds.
CK_RV DecryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLength);

// Message digesting (digest_functions.cpp).
CK_RV DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism);
// Usable after DigestUpdate as well; the digest then covers the earlier data and this.
CK_RV DigestOnce(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR outLength);
// Null data is accepted with a length of zero; with any other length it ends the operation.
CK_RV DigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length);
// Ends the operation unless it only answered a length query or found too little room.
CK_RV DigestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLength);

// Signing and verifying (signature_functions.cpp); `sign` picks the
// session's signature operation, else its verification operation.
CK_RV SignatureInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key, bool sign);
// `sign` must be the value given to SignatureInit, since it decides which operation takes the
// data.
CK_RV SignatureUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, bool sign);
CK_RV SignOnce(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
               CK_ULONG_PTR signatureLength);
CK_RV SignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength);
// `signature` is read here, so its length is passed by value.
CK_RV VerifyOnce(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
                 CK_ULONG signatureLength);
CK_RV VerifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signatureLength);

// Key management (key_functions.cpp).
CK_RV GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR entries, CK_ULONG count,
                  CK_OBJECT_HANDLE_PTR key);
// Each template has its own count, and the public key precedes the private one in templates and
// results alike.
CK_RV GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTemplate,
                      CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                      CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey);

// Random number generation (random_functions.cpp).
CK_RV SeedRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG length);
CK_RV GenerateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG length);

}  // namespace p11
