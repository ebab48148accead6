// Signing and verifying: each session's running signature operation and
// verification operation.
#include "functions.h"

#include <memory>

#include "global_state.h"
#include "rsa.h"

namespace p11 {

namespace {

SignatureOperation& Active(std::unique_ptr<SignatureOperation>& operation) {
  if (!operation) Fail(CKR_OPERATION_NOT_INITIALIZED);
  return *operation;
}

// Feeds data to an operation; a failure ends it, as the standard asks.
void Feed(std::unique_ptr<SignatureOperation>& operation, const CK_BYTE* data, CK_ULONG length) {
  try {
    // Null data is accepted only with length 0; the check sits inside the try so that a bad
    // argument ends the operation too.
    Need(data != nullptr || length == 0);
    operation->Update(data, length);
  } catch (...) {
    // This clears the caller's own pointer: the session's in SignatureUpdate, so the next call
    // finds nothing active, or the local one in SignOnce and VerifyOnce.
    operation.reset();
    throw;
  }
}

}  // namespace

CK_RV SignatureInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key, bool sign) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    Need(mechanism != nullptr);
    // A reference to the session's pointer, so the assignment below stores into the session.
    // Signing and verification have separate pointers and can run side by side.
    std::unique_ptr<SignatureOperation>& slot = sign ? found.sign : found.verify;
    if (slot) return CKR_OPERATION_ACTIVE;
    const Object* object = s.slot.Objects().Get(key, s.slot.loggedIn());
    // A failed lookup for signing while logged out is reported as a missing login; for
    // verification, or once logged in, the handle itself is blamed.
    if (object == nullptr) return sign && !s.slot.loggedIn() ? CKR_USER_NOT_LOGGED_IN : CKR_KEY_HANDLE_INVALID;
    // The operation is built before the pointer is assigned, so a constructor that throws leaves
    // the session without one and SignatureInit can be called again.
    slot = std::make_unique<SignatureOperation>(*mechanism, *object, sign);
    return CKR_OK;
  });
}

CK_RV SignOnce(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
               CK_ULONG_PTR signatureLength) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    SignatureOperation& operation = Active(found.sign);
    CK_RV rv;
    // This must come before the move below: when Room returns false, its code goes back with the
    // operation still in the session, so the caller can try again.
    if (!Room(signature, signatureLength, operation.SignatureSize(), &rv)) return rv;
    // From here the local pointer owns the operation, so it ends on return or on an exception, and
    // another signature needs a new SignatureInit.
    std::unique_ptr<SignatureOperation> ending = std::move(found.sign);
    Feed(ending, data, length);
    ending->Sign(s.slot, signature);
    *signatureLength = ending->SignatureSize();
    return CKR_OK;
  });
}

// Feeds the running signature (`sign`) or verification operation.
CK_RV SignatureUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, bool sign) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    std::unique_ptr<SignatureOperation>& operation = sign ? found.sign : found.verify;
    // Feed dereferences the pointer unchecked, so an empty one has to be turned away first.
    Active(operation);
    Feed(operation, data, length);
    return CKR_OK;
  });
}

CK_RV SignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    SignatureOperation& operation = Active(found.sign);
    CK_RV rv;
    if (!Room(signature, signatureLength, operation.SignatureSize(), &rv)) return rv;
    // As in SignOnce, the operation leaves the session only once Room has agreed; its data has
    // already come through SignatureUpdate.
    std::unique_ptr<SignatureOperation> ending = std::move(found.sign);
    ending->Sign(s.slot, signature);
    *signatureLength = ending->SignatureSize();
    return CKR_OK;
  });
}

CK_RV VerifyOnce(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
                 CK_ULONG signatureLength) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    Active(found.verify);
    // Verification has no output buffer to size, so the operation is taken out at once, and even a
    // null signature ends it.
    std::unique_ptr<SignatureOperation> ending = std::move(found.verify);
    Need(signature != nullptr);
    Feed(ending, data, length);
    // Verify's code is passed on unchanged, so its verdict reaches the caller as the return value.
    return ending->Verify(s.slot, signature, signatureLength);
  });
}

CK_RV VerifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signatureLength) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    Active(found.verify);
    // Taken out before the argument check, so each VerifyFinal that finds an operation uses it up,
    // whatever the outcome.
    std::unique_ptr<SignatureOperation> ending = std::move(found.verify);
    Need(signature != nullptr);
    return ending->Verify(s.slot, signature, signatureLength);
  });
}

}  // namespace p11
