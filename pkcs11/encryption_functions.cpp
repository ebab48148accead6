// Encryption and decryption: symmetric ciphers with the working keys, and
// single-part RSA with the token's key pairs.
#include "functions.h"

#include <cstring>
#include <memory>

#include "cipher.h"
#include "global_state.h"
#include "rsa.h"

namespace p11 {

namespace {

// The cipher operations of the working keys. An error ends the operation;
// the two-call convention's answers leave it running.
CK_RV CipherOnce(State& s, std::unique_ptr<CipherOperation>& operation, const CK_BYTE* in, CK_ULONG length,
                 CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  CK_RV rv;
  if (!Room(out, outLength, operation->OnceSize(length), &rv)) return rv;
  std::unique_ptr<CipherOperation> ending = std::move(operation);
  Need(in != nullptr || length == 0);
  std::size_t written = ending->Update(s.slot, in, length, out);
  written += ending->Final(s.slot, out + written);
  *outLength = written;
  return CKR_OK;
}

// RSA encryption: single-part, the modulus's length.
CK_RV RsaEncryptOnce(State& s, std::unique_ptr<RsaCipherOperation>& operation, const CK_BYTE* in, CK_ULONG length,
                     CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  CK_RV rv;
  if (!Room(out, outLength, operation->ciphertextSize(), &rv)) return rv;
  std::unique_ptr<RsaCipherOperation> ending = std::move(operation);
  Need(in != nullptr || length == 0);
  ending->Encrypt(s.slot, in, length, out);
  *outLength = ending->ciphertextSize();
  return CKR_OK;
}

// RSA decryption: single-part only, as for every RSA mechanism. The length
// asked for with a null buffer is the modulus's, an upper bound; a buffer
// too small for the plaintext gets its exact length. Both leave the
// operation running.
CK_RV RsaDecryptOnce(State& s, std::unique_ptr<RsaCipherOperation>& operation, const CK_BYTE* ciphertext,
                     CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  Need(outLength != nullptr);
  if (out == nullptr) {
    *outLength = operation->ciphertextSize();
    return CKR_OK;
  }
  // The plaintext is at most one block; wiped here once it is handed on.
  std::uint8_t plaintext[kRsaBlock];
  std::size_t size = 0;
  try {
    Need(ciphertext != nullptr);
    size = operation->Decrypt(s.slot, ciphertext, length, plaintext);
  } catch (...) {
    operation.reset();
    throw;
  }
  CK_RV rv = CKR_OK;
  if (*outLength < size) {
    rv = CKR_BUFFER_TOO_SMALL;
  } else {
    operation.reset();
    if (size != 0) std::memcpy(out, plaintext, size);
  }
  *outLength = size;
  Wipe(plaintext, size);
  return rv;
}

// One direction of a session's ciphers: where its symmetric and its RSA
// operation live, and how the RSA one runs in a single call. At most one of
// the two is under way at a time.
struct Direction {
  bool encrypt;
  std::unique_ptr<CipherOperation> Session::*cipher;
  std::unique_ptr<RsaCipherOperation> Session::*rsa;
  CK_RV (*rsaOnce)(State&, std::unique_ptr<RsaCipherOperation>&, const CK_BYTE*, CK_ULONG, CK_BYTE_PTR,
                   CK_ULONG_PTR);
};

constexpr Direction kEncrypting{true, &Session::encryptCipher, &Session::encrypt, RsaEncryptOnce};
constexpr Direction kDecrypting{false, &Session::decryptCipher, &Session::decrypt, RsaDecryptOnce};

CK_RV CipherInit(const Direction& d, CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    Need(mechanism != nullptr);
    if (found.*d.cipher || found.*d.rsa) return CKR_OPERATION_ACTIVE;
    const Object* object = s.slot.Objects().Get(key, s.slot.loggedIn());
    if (object == nullptr) return s.slot.loggedIn() ? CKR_KEY_HANDLE_INVALID : CKR_USER_NOT_LOGGED_IN;
    if (object->objectClass == CKO_SECRET_KEY) {
      found.*d.cipher = std::make_unique<CipherOperation>(*mechanism, *object, d.encrypt);
    } else {
      found.*d.rsa = std::make_unique<RsaCipherOperation>(*mechanism, *object, d.encrypt);
    }
    return CKR_OK;
  });
}

CK_RV CipherOnce(const Direction& d, CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR out,
                 CK_ULONG_PTR outLength) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    if (found.*d.cipher) return CipherOnce(s, found.*d.cipher, in, length, out, outLength);
    if (!(found.*d.rsa)) return CKR_OPERATION_NOT_INITIALIZED;
    return d.rsaOnce(s, found.*d.rsa, in, length, out, outLength);
  });
}

CK_RV CipherUpdate(const Direction& d, CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR out,
                   CK_ULONG_PTR outLength) {
  return Run([&](State& s) {
    std::unique_ptr<CipherOperation>& operation = s.sessions.Get(session).*d.cipher;
    if (!operation) return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv;
    if (!Room(out, outLength, operation->UpdateSize(length), &rv)) return rv;
    try {
      Need(in != nullptr || length == 0);
      *outLength = operation->Update(s.slot, in, length, out);
    } catch (...) {
      operation.reset();
      throw;
    }
    return CKR_OK;
  });
}

CK_RV CipherFinal(const Direction& d, CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  return Run([&](State& s) {
    std::unique_ptr<CipherOperation>& operation = s.sessions.Get(session).*d.cipher;
    if (!operation) return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv;
    if (!Room(out, outLength, operation->FinalSize(), &rv)) return rv;
    std::unique_ptr<CipherOperation> ending = std::move(operation);
    // Room above may have accepted a null buffer for an empty result.
    std::uint8_t none[1];
    *outLength = ending->Final(s.slot, out != nullptr ? out : none);
    return CKR_OK;
  });
}

}  // namespace

CK_RV EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return CipherInit(kEncrypting, session, mechanism, key);
}

CK_RV EncryptOnce(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  return CipherOnce(kEncrypting, session, in, length, out, outLength);
}

CK_RV EncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR out,
                    CK_ULONG_PTR outLength) {
  return CipherUpdate(kEncrypting, session, in, length, out, outLength);
}

CK_RV EncryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  return CipherFinal(kEncrypting, session, out, outLength);
}

CK_RV DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return CipherInit(kDecrypting, session, mechanism, key);
}

CK_RV DecryptOnce(CK_SESSION_HANDLE session, CK_BYTE_PTR ciphertext, CK_ULONG length, CK_BYTE_PTR out,
                  CK_ULONG_PTR outLength) {
  return CipherOnce(kDecrypting, session, ciphertext, length, out, outLength);
}

CK_RV DecryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR out,
                    CK_ULONG_PTR outLength) {
  return CipherUpdate(kDecrypting, session, in, length, out, outLength);
}

CK_RV DecryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  return CipherFinal(kDecrypting, session, out, outLength);
}

}  // namespace p11
