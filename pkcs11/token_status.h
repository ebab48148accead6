// The token's status words the module tells apart, as SM_ calls return them
// (SW1 | SW2 << 8). Every other refusal maps to a general error.
#pragma once

#include <cstdint>

#include "secmodule/secmodule.h"

namespace p11::sw {

// 69 82: the command needs a login.
constexpr std::uint16_t kNeedsLogin = SM_SW_SECURITY_NOT_SATISFIED;
// 69 83: the PIN is blocked.
constexpr std::uint16_t kPinBlocked = SM_SW_BLOCKED;
// 6A 80: a blob, key or block that does not check out; for the raw RSA
// operations, a block not below the modulus.
constexpr std::uint16_t kWrongData = SM_SW_WRONG_DATA;
// 6A 83: an empty certificate slot.
constexpr std::uint16_t kEmptySlot = SM_SW_NOT_FOUND;
// 6A 88: no key of that kind under the handle (one already destroyed).
constexpr std::uint16_t kKeyNotFound = SM_SW_KEY_NOT_FOUND;
// 6A 84: a table of the token is full.
constexpr std::uint16_t kTableFull = SM_SW_NO_SPACE;

}  // namespace p11::sw
