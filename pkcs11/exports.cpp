// The exported C_ functions, each a thin forward to its implementation
// (functions.h), and the function list C_GetFunctionList hands out. The
// functions the module does not offer answer CKR_FUNCTION_NOT_SUPPORTED here.
// Every result passes through Logged, the debug log (call_log.h).
#include "call_log.h"
#include "functions.h"
#include "global_state.h"

using p11::Logged;
using p11::OnSession;
using p11::OnSlot;

extern "C" {

// The header declares the functions dllexport on Windows (CRYPTOKI_EXPORTS);
// elsewhere the version script keeps only these names visible.
#if defined(_WIN32)
#define P11_EXPORT __declspec(dllexport)
#else
// Default visibility keeps a name exported even when the rest of the library is built with hidden
// symbols.
#define P11_EXPORT __attribute__((visibility("default")))
#endif

// An exception must not cross into a C caller, so this function and C_Finalize catch here
// themselves. Caught is called inside the handler, while the exception is still the current one,
// and its result is logged like an ordinary answer.
P11_EXPORT CK_RV C_Initialize(CK_VOID_PTR a) {
  try {
    return Logged(p11::Initialize(a));
  } catch (...) {
    return Logged(p11::Caught());
  }
}
// The same guard as in C_Initialize: whatever Finalize throws becomes a return code.
P11_EXPORT CK_RV C_Finalize(CK_VOID_PTR a) {
  try {
    return Logged(p11::Finalize(a));
  } catch (...) {
    return Logged(p11::Caught());
  }
}
// Neither a slot nor a session is involved, so the log gets the result alone.
P11_EXPORT CK_RV C_GetInfo(CK_INFO_PTR a) { return Logged(p11::GetInfo(a)); }
// Declared ahead of its definition because the two need each other: the function list holds this
// function's address, and the function hands out the list.
P11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR a);
// The call asks about the slots as a whole, so there is no single slot to give to the log.
P11_EXPORT CK_RV C_GetSlotList(CK_BBOOL a, CK_SLOT_ID_PTR b, CK_ULONG_PTR c) {
  return Logged(p11::GetSlotList(a, b, c));
}
// OnSlot and OnSession tell the log what the call was about. They take the handle as the caller
// passed it, so a call refused for a bad slot or session is still logged with that value.
P11_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID a, CK_SLOT_INFO_PTR b) { return Logged(p11::GetSlotInfo(a, b), OnSlot{a}); }
P11_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID a, CK_TOKEN_INFO_PTR b) {
  return Logged(p11::GetTokenInfo(a, b), OnSlot{a});
}
P11_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID a, CK_MECHANISM_TYPE_PTR b, CK_ULONG_PTR c) {
  return Logged(p11::GetMechanismList(a, b, c), OnSlot{a});
}
// Only the slot goes to the log; the mechanism type asked about does not.
P11_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID a, CK_MECHANISM_TYPE b, CK_MECHANISM_INFO_PTR c) {
  return Logged(p11::GetMechanismInfo(a, b, c), OnSlot{a});
}
// Provisioning belongs to the token's own tools: no C_InitToken, C_InitPIN.
P11_EXPORT CK_RV C_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) {
  return Logged(CKR_FUNCTION_NOT_SUPPORTED);
}
// The parameters of the unsupported functions are unnamed because none is read: a bad handle or a
// null pointer gets the same answer as a good one, and no session is given to the log.
P11_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG) { return Logged(CKR_FUNCTION_NOT_SUPPORTED); }
// The PINs go to the implementation only; the log receives the result and the session. Keep them
// out of Logged when adding detail here.
P11_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE a, CK_UTF8CHAR_PTR b, CK_ULONG c, CK_UTF8CHAR_PTR d, CK_ULONG e) {
  return Logged(p11::SetPIN(a, b, c, d, e), OnSession{a});
}
// Logged by slot, since the session does not exist before the call and e is only where its handle
// will be written; e could be null or unset when the call fails.
P11_EXPORT CK_RV C_OpenSession(CK_SLOT_ID a, CK_FLAGS b, CK_VOID_PTR c, CK_NOTIFY d, CK_SESSION_HANDLE_PTR e) {
  return Logged(p11::OpenSession(a, b, c, d, e), OnSlot{a});
}
// The handle is passed by value, so the log can still name the session after it has been closed.
P11_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE a) { return Logged(p11::CloseSession(a), OnSession{a}); }
// Takes a slot rather than a session, and is logged that way.
P11_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID a) { return Logged(p11::CloseAllSessions(a), OnSlot{a}); }
P11_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE a, CK_SESSION_INFO_PTR b) {
  return Logged(p11::GetSessionInfo(a, b), OnSession{a});
}
// With this and C_SetOperationState unsupported, a running digest or cipher cannot be saved and
// resumed in another session; it lives in its session until it ends.
P11_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
  return Logged(CKR_FUNCTION_NOT_SUPPORTED);
}
P11_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
  return Logged(CKR_FUNCTION_NOT_SUPPORTED);
}
// As with C_SetPIN, the PIN and its length are not handed to the log.
P11_EXPORT CK_RV C_Login(CK_SESSION_HANDLE a, CK_USER_TYPE b, CK_UTF8CHAR_PTR c, CK_ULONG d) {
  return Logged(p11::Login(a, b, c, d), OnSession{a});
}
P11_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE a) { return Logged(p11::Logout(a), OnSession{a}); }
// Refused without looking at the template, so a caller learns nothing from the answer about
// whether its attributes were well formed.
P11_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return Logged(CKR_FUNCTION_NOT_SUPPORTED);
}
P11_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return Logged(CKR_FUNCTION_NOT_SUPPORTED);
}
P11_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b) {
  return Logged(p11::DestroyObject(a, b), OnSession{a});
}
P11_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b, CK_ULONG_PTR c) {
  return Logged(p11::GetObjectSize(a, b, c), OnSession{a});
}
// d counts the entries of the array at c, not bytes.
P11_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b, CK_ATTRIBUTE_PTR c, CK_ULONG d) {
  return Logged(p11::GetAttributeValue(a, b, c, d), OnSession{a});
}
P11_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b, CK_ATTRIBUTE_PTR c, CK_ULONG d) {
  return Logged(p11::SetAttributeValue(a, b, c, d), OnSession{a});
}
P11_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE a, CK_ATTRIBUTE_PTR b, CK_ULONG c) {
  return Logged(p11::FindObjectsInit(a, b, c), OnSession{a});
}
// c is the room in the array at b, in handles; d receives how many were written.
P11_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE_PTR b, CK_ULONG c, CK_ULONG_PTR d) {
  return Logged(p11::FindObjects(a, b, c, d), OnSession{a});
}
P11_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE a) { return Logged(p11::FindObjectsFinal(a), OnSession{a}); }
// Starts the operation the next three functions work on: either one C_Encrypt, or C_EncryptUpdate
// calls closed by C_EncryptFinal. RSA keys allow the single call only.
P11_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c) {
  return Logged(p11::EncryptInit(a, b, c), OnSession{a});
}
// e is read and written: the room at d on entry, the length produced or needed on return.
P11_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
  return Logged(p11::EncryptOnce(a, b, c, d, e), OnSession{a});
}
P11_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
  return Logged(p11::EncryptUpdate(a, b, c, d, e), OnSession{a});
}
// There is no input here; b is the output, holding what the padding or buffered data still yields.
P11_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG_PTR c) {
  return Logged(p11::EncryptFinal(a, b, c), OnSession{a});
}
// Encryption and decryption are kept apart in the session, so one of each can be under way at the
// same time.
P11_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c) {
  return Logged(p11::DecryptInit(a, b, c), OnSession{a});
}
// The length reported for a null d can be more than the plaintext turns out to need, with padding
// or RSA. Callers must use the value left in e by the call that delivers the data.
P11_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
  return Logged(p11::DecryptOnce(a, b, c, d, e), OnSession{a});
}
P11_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
  return Logged(p11::DecryptUpdate(a, b, c, d, e), OnSession{a});
}
P11_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG_PTR c) {
  return Logged(p11::DecryptFinal(a, b, c), OnSession{a});
}
P11_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b) {
  return Logged(p11::DigestInit(a, b), OnSession{a});
}
// Init must have come first; this call hashes the data and delivers the digest in one step, ending
// the operation.
P11_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
  return Logged(p11::DigestOnce(a, b, c, d, e), OnSession{a});
}
P11_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c) {
  return Logged(p11::DigestUpdate(a, b, c), OnSession{a});
}
// Digesting a key would need the key's value, which never leaves the token.
P11_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return Logged(CKR_FUNCTION_NOT_SUPPORTED); }
P11_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG_PTR c) {
  return Logged(p11::DigestFinal(a, b, c), OnSession{a});
}
// Signing and verifying share SignatureInit and SignatureUpdate. The final true selects the
// session's signing operation; C_VerifyInit and C_VerifyUpdate pass false.
P11_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c) {
  return Logged(p11::SignatureInit(a, b, c, true), OnSession{a});
}
P11_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
  return Logged(p11::SignOnce(a, b, c, d, e), OnSession{a});
}
// The flag has to match the one in C_SignInit, or the data would go to the verification operation
// instead.
P11_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c) {
  return Logged(p11::SignatureUpdate(a, b, c, true), OnSession{a});
}
P11_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG_PTR c) {
  return Logged(p11::SignFinal(a, b, c), OnSession{a});
}
P11_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return Logged(CKR_FUNCTION_NOT_SUPPORTED);
}
P11_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return Logged(CKR_FUNCTION_NOT_SUPPORTED);
}
// False selects the verification operation, which is separate from a signing one in the same
// session.
P11_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c) {
  return Logged(p11::SignatureInit(a, b, c, false), OnSession{a});
}
// Unlike in C_Sign, the signature is input, so its length e comes by value and there is no length
// query.
P11_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG e) {
  return Logged(p11::VerifyOnce(a, b, c, d, e), OnSession{a});
}
P11_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c) {
  return Logged(p11::SignatureUpdate(a, b, c, false), OnSession{a});
}
P11_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c) {
  return Logged(p11::VerifyFinal(a, b, c), OnSession{a});
}
P11_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return Logged(CKR_FUNCTION_NOT_SUPPORTED);
}
P11_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return Logged(CKR_FUNCTION_NOT_SUPPORTED);
}
// The four combined functions are refused, but a caller can get the same effect with two calls per
// part, such as C_DigestUpdate and then C_EncryptUpdate, because the session holds its digest and
// its ciphers separately.
P11_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return Logged(CKR_FUNCTION_NOT_SUPPORTED);
}
P11_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return Logged(CKR_FUNCTION_NOT_SUPPORTED);
}
P11_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return Logged(CKR_FUNCTION_NOT_SUPPORTED);
}
P11_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return Logged(CKR_FUNCTION_NOT_SUPPORTED);
}
// c and d are the template and its entry count; e receives the new key's handle.
P11_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_ATTRIBUTE_PTR c, CK_ULONG d,
                               CK_OBJECT_HANDLE_PTR e) {
  return Logged(p11::GenerateKey(a, b, c, d, e), OnSession{a});
}
// The public key comes first in both pairs: c and d are its template, e and f the private key's,
// then g and h receive the public and the private handle. The types repeat, so a swapped pair
// would still compile.
P11_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_ATTRIBUTE_PTR c, CK_ULONG d,
                                   CK_ATTRIBUTE_PTR e, CK_ULONG f, CK_OBJECT_HANDLE_PTR g, CK_OBJECT_HANDLE_PTR h) {
  return Logged(p11::GenerateKeyPair(a, b, c, d, e, f, g, h), OnSession{a});
}
// Wrapping, unwrapping and deriving are all refused before the mechanism or the key handles are
// looked at.
P11_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                           CK_ULONG_PTR) {
  return Logged(CKR_FUNCTION_NOT_SUPPORTED);
}
P11_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
                             CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return Logged(CKR_FUNCTION_NOT_SUPPORTED);
}
P11_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                             CK_OBJECT_HANDLE_PTR) {
  return Logged(CKR_FUNCTION_NOT_SUPPORTED);
}
P11_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c) {
  return Logged(p11::SeedRandom(a, b, c), OnSession{a});
}
P11_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c) {
  return Logged(p11::GenerateRandom(a, b, c), OnSession{a});
}
// This and C_CancelFunction are leftovers of Cryptoki's parallel mode and share one
// implementation, so they answer alike.
P11_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE a) { return Logged(p11::NotParallel(a), OnSession{a}); }
P11_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE a) { return Logged(p11::NotParallel(a), OnSession{a}); }
// b is where a slot would be reported, not one the caller names, so the log gets no slot.
P11_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS a, CK_SLOT_ID_PTR b, CK_VOID_PTR c) {
  return Logged(p11::WaitForSlotEvent(a, b, c));
}

// The entries are positional and must follow the member order of CK_FUNCTION_LIST. Many neighbours
// have the same type, such as C_EncryptInit and C_DecryptInit, so the compiler would not notice
// two swapped ones and callers would reach the wrong function. Unsupported functions are listed
// too, which lets a caller go through any entry without checking for null. The leading pair
// declares Cryptoki 2.40. The table is static, so the pointer handed out stays good while the
// library is loaded.
static CK_FUNCTION_LIST g_functionList = {
    {2, 40},
    C_Initialize,          C_Finalize,          C_GetInfo,           C_GetFunctionList,     C_GetSlotList,
    C_GetSlotInfo,         C_GetTokenInfo,      C_GetMechanismList,  C_GetMechanismInfo,    C_InitToken,
    C_InitPIN,             C_SetPIN,            C_OpenSession,       C_CloseSession,        C_CloseAllSessions,
    C_GetSessionInfo,      C_GetOperationState, C_SetOperationState, C_Login,               C_Logout,
    C_CreateObject,        C_CopyObject,        C_DestroyObject,     C_GetObjectSize,       C_GetAttributeValue,
    C_SetAttributeValue,   C_FindObjectsInit,   C_FindObjects,       C_FindObjectsFinal,    C_EncryptInit,
    C_Encrypt,             C_EncryptUpdate,     C_EncryptFinal,      C_DecryptInit,         C_Decrypt,
    C_DecryptUpdate,       C_DecryptFinal,      C_DigestInit,        C_Digest,              C_DigestUpdate,
    C_DigestKey,           C_DigestFinal,       C_SignInit,          C_Sign,                C_SignUpdate,
    C_SignFinal,           C_SignRecoverInit,   C_SignRecover,       C_VerifyInit,          C_Verify,
    C_VerifyUpdate,        C_VerifyFinal,       C_VerifyRecoverInit, C_VerifyRecover,       C_DigestEncryptUpdate,
    C_DecryptDigestUpdate, C_SignEncryptUpdate, C_DecryptVerifyUpdate, C_GenerateKey,       C_GenerateKeyPair,
    C_WrapKey,             C_UnwrapKey,         C_DeriveKey,         C_SeedRandom,          C_GenerateRandom,
    C_GetFunctionStatus,   C_CancelFunction,    C_WaitForSlotEvent,
};

// Uses no module state, so it works before C_Initialize, which callers usually reach through this
// very list. The caller gets a pointer to the one shared table, not a copy, and must not free it.
P11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  // Checked here because there is no implementation behind this function to do it.
  if (list == nullptr) return Logged(CKR_ARGUMENTS_BAD);
  *list = &g_functionList;
  return Logged(CKR_OK);
}

}  // extern "C"
