// Message digesting, on the host.
#include "functions.h"

#include <cstring>
#include <memory>

#include "digest.h"
#include "global_state.h"

namespace p11 {

namespace {

// The reference points into the session's own unique_ptr, so it is good only until that pointer is
// moved from or reset.
Digest& ActiveDigest(Session& session) {
  if (!session.digest) Fail(CKR_OPERATION_NOT_INITIALIZED);
  return *session.digest;
}

}  // namespace

CK_RV DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    Need(mechanism != nullptr);
    // A digest already under way is left untouched, with the data hashed so far.
    if (found.digest) return CKR_OPERATION_ACTIVE;
    // The constructor throws for a mechanism that is no digest before the assignment happens, so
    // the session then still has no operation.
    found.digest = std::make_unique<Digest>(mechanism->mechanism);
    return CKR_OK;
  });
}

CK_RV DigestOnce(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    Digest& digest = ActiveDigest(found);
    CK_RV rv;
    // The size depends on the algorithm alone, for example 32 for SHA-256, so a length query is
    // answered before any data is read and leaves the digest running.
    if (!Room(out, outLength, digest.size(), &rv)) return rv;
    // From here the local owns the digest: success, a bad argument or an OpenSSL failure all end
    // the operation when it goes out of scope.
    std::unique_ptr<Digest> ending = std::move(found.digest);
    Need(data != nullptr || length == 0);
    // Data from earlier DigestUpdate calls is still in the context, so the result covers it too.
    ending->Update(data, length);
    const Bytes result = ending->Final();
    std::memcpy(out, result.data(), result.size());
    *outLength = result.size();
    return CKR_OK;
  });
}

CK_RV DigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    Digest& digest = ActiveDigest(found);
    if (data == nullptr && length != 0) {
      // Bad arguments end the operation; the caller has to start again with DigestInit.
      found.digest.reset();
      return CKR_ARGUMENTS_BAD;
    }
    digest.Update(data, length);
    return CKR_OK;
  });
}

CK_RV DigestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    Digest& digest = ActiveDigest(found);
    CK_RV rv;
    if (!Room(out, outLength, digest.size(), &rv)) return rv;
    // Moved out only after Room agreed, so a caller whose buffer was too small can call again for
    // the same digest.
    std::unique_ptr<Digest> ending = std::move(found.digest);
    const Bytes result = ending->Final();
    std::memcpy(out, result.data(), result.size());
    *outLength = result.size();
    return CKR_OK;
  });
}

}  // namespace p11
