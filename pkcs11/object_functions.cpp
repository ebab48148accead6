// Object management: the attributes, size and destruction of the token's
// objects, changes to their attributes, and searches over them.
#include "functions.h"

#include "global_state.h"

namespace p11 {

namespace {

// A private object gives the same error as an unknown handle while the user is logged out, so
// callers cannot tell the two apart. The reference is to the store's own object, so use it before
// anything reloads or clears the store.
const Object& VisibleObject(State& s, CK_OBJECT_HANDLE handle) {
  const Object* object = s.slot.Objects().Get(handle, s.slot.loggedIn());
  if (object == nullptr) Fail(CKR_OBJECT_HANDLE_INVALID);
  return *object;
}

}  // namespace

CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR entries,
                        CK_ULONG count) {
  return Run([&](State& s) {
    // Called only for its check of the handle, ahead of the arguments, so a bad session is
    // reported before a null template.
    s.sessions.Get(session);
    Need(entries != nullptr || count == 0);
    return VisibleObject(s, object).GetAttributes(entries, count);
  });
}

CK_RV GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG_PTR size) {
  return Run([&](State& s) {
    s.sessions.Get(session);
    Need(size != nullptr);
    // Sensitive values count with their length too. With a 24-byte CK_ATTRIBUTE, two attributes of
    // 3 and 128 bytes give 2 * 24 + 131 = 179.
    CK_ULONG total = 0;
    for (const Attribute& a : VisibleObject(s, object).attributes) total += sizeof(CK_ATTRIBUTE) + a.value.size();
    *size = total;
    return CKR_OK;
  });
}

CK_RV DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  return Run([&](State& s) {
    // Token objects change only from a read/write session; session objects
    // from any session.
    s.slot.DestroyObject(object, s.sessions.Get(session).readWrite());
    return CKR_OK;
  });
}

CK_RV SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR entries,
                        CK_ULONG count) {
  return Run([&](State& s) {
    const bool readWrite = s.sessions.Get(session).readWrite();
    Need(entries != nullptr || count == 0);
    s.slot.SetAttributes(object, readWrite, entries, count);
    return CKR_OK;
  });
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR entries, CK_ULONG count) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    Need(entries != nullptr || count == 0);
    if (found.found) return CKR_OPERATION_ACTIVE;
    // The matches are fixed here, under the login state of this moment; FindObjects only walks
    // this list. An empty result still marks the search as active, so FindObjects then gives a
    // count of 0 instead of an error.
    found.found = s.slot.Objects().Search(entries, count, s.slot.loggedIn());
    found.foundAt = 0;
    return CKR_OK;
  });
}

CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG most, CK_ULONG_PTR count) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    Need(count != nullptr && (objects != nullptr || most == 0));
    if (!found.found) return CKR_OPERATION_NOT_INITIALIZED;
    // foundAt keeps the place between calls: with 5 matches and most = 2, successive calls give 2,
    // 2, 1 and then 0.
    CK_ULONG given = 0;
    while (given < most && found.foundAt < found.found->size()) objects[given++] = (*found.found)[found.foundAt++];
    *count = given;
    return CKR_OK;
  });
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE session) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    if (!found.found) return CKR_OPERATION_NOT_INITIALIZED;
    found.found.reset();
    return CKR_OK;
  });
}

}  // namespace p11
