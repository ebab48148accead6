// The token's status words the module tells apart, as SM_ calls return them
// (SW1 | SW2 << 8). Every other refusal maps to a general error.
#pragma once

#include <cstdint>

namespace p11::sw {

// 69 82: the command needs a login.
constexpr std::uint16_t kNeedsLogin = 0x8269;
// 69 83: the PIN is blocked.
constexpr std::uint16_t kPinBlocked = 0x8369;
// 6A 80: a blob, key or block that does not check out; for the raw RSA
// operations, a block not below the modulus.
constexpr std::uint16_t kWrongData = 0x806A;
// 6A 83: an empty certificate slot.
constexpr std::uint16_t kEmptySlot = 0x836A;
// 6A 84: a table of the token is full.
constexpr std::uint16_t kTableFull = 0x846A;

}  // namespace p11::sw
