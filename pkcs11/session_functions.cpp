// Session management: opening and closing sessions, their state, the
// user's login and PIN; and the legacy parallel-function calls, which
// a module of serial sessions answers for every session.
#include "functions.h"

#include <cstring>

#include "global_state.h"

namespace p11 {

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
  return Run([&](State& s) {
    NeedSlot(slot);
    Need(session != nullptr);
    if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    s.slot.Module();
    *session = s.sessions.Open(flags);
    return CKR_OK;
  });
}

namespace {

// The user's login ends with the application's last session.
void LogoutAfterLastSession(State& s) {
  if (s.sessions.empty() && s.slot.loggedIn()) {
    try {
      s.slot.Logout();
    } catch (const Error&) {
      // The token went meanwhile: its login ended with it.
    }
  }
}

}  // namespace

CK_RV CloseSession(CK_SESSION_HANDLE session) {
  return Run([&](State& s) {
    s.sessions.Close(session);
    s.slot.CloseSessionObjects(session);
    LogoutAfterLastSession(s);
    return CKR_OK;
  });
}

CK_RV CloseAllSessions(CK_SLOT_ID slot) {
  return Run([&](State& s) {
    NeedSlot(slot);
    s.sessions.CloseAll();
    s.slot.CloseSessionObjects(0);
    LogoutAfterLastSession(s);
    return CKR_OK;
  });
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
  return Run([&](State& s) {
    const Session& found = s.sessions.Get(session);
    Need(info != nullptr);
    std::memset(info, 0, sizeof *info);
    info->slotID = kSlotId;
    info->flags = found.flags;
    if (s.slot.loggedIn()) {
      info->state = found.readWrite() ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    } else {
      info->state = found.readWrite() ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    }
    return CKR_OK;
  });
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  return Run([&](State& s) {
    s.sessions.Get(session);
    // The token has one PIN, the user's; no security officer and no key
    // that asks for a login of its own.
    if (user == CKU_CONTEXT_SPECIFIC) return CKR_OPERATION_NOT_INITIALIZED;
    if (user != CKU_USER) return CKR_USER_TYPE_INVALID;
    s.slot.Login(pin, length);
    return CKR_OK;
  });
}

CK_RV Logout(CK_SESSION_HANDLE session) {
  return Run([&](State& s) {
    s.sessions.Get(session);
    s.sessions.EndPrivateOperations();
    s.slot.Logout();
    return CKR_OK;
  });
}

CK_RV SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength, CK_UTF8CHAR_PTR newPin,
             CK_ULONG newLength) {
  return Run([&](State& s) {
    if (!s.sessions.Get(session).readWrite()) return CKR_SESSION_READ_ONLY;
    s.slot.SetPin(oldPin, oldLength, newPin, newLength);
    return CKR_OK;
  });
}

CK_RV NotParallel(CK_SESSION_HANDLE session) {
  return Run([&](State& s) {
    s.sessions.Get(session);
    return CKR_FUNCTION_NOT_PARALLEL;
  });
}

}  // namespace p11
