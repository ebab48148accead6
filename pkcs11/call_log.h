// The debug log of the C_ functions: with SECMODULE_DEBUG set (as for the
// library, base/debug_log.h), one line per call: the function, the session
// or slot it names and the return value by name. Nothing else of a call's
// arguments is written, so never a PIN, key or data byte.
//
// Each export wraps its result: `return Logged(p11::Login(a, b, c, d), OnSession{a});`.
// The function's name comes from the compiler (the default argument
// __builtin_FUNCTION() names the export that calls Logged). With the log
// off, a call costs one branch more.
#pragma once

#include "base/debug_log.h"
#include "p11.h"

namespace p11 {

struct OnSession {
  CK_SESSION_HANDLE id;
};
struct OnSlot {
  CK_SLOT_ID id;
};

// The macro name of `rv` ("CKR_PIN_INCORRECT"), or nullptr.
const char* ReturnValueName(CK_RV rv);

// Writes one line: `function`, then "session N" or "slot N" when `kind` is
// set, then the return value.
void WriteCall(const char* function, const char* kind, CK_ULONG id, CK_RV rv);

inline CK_RV Logged(CK_RV rv, const char* function = __builtin_FUNCTION()) {
  if (sm::debug_log::On()) [[unlikely]] WriteCall(function, nullptr, 0, rv);
  return rv;
}
inline CK_RV Logged(CK_RV rv, OnSession session, const char* function = __builtin_FUNCTION()) {
  if (sm::debug_log::On()) [[unlikely]] WriteCall(function, "session", session.id, rv);
  return rv;
}
inline CK_RV Logged(CK_RV rv, OnSlot slot, const char* function = __builtin_FUNCTION()) {
  if (sm::debug_log::On()) [[unlikely]] WriteCall(function, "slot", slot.id, rv);
  return rv;
}

}  // namespace p11
