// Status words of the soft token.
//
// A status word travels as the two bytes SW1 SW2 at the start of a response
// frame, ISO 7816-4 style. Read as the frame's little-endian u16 its value is
// SW1 | SW2 << 8, which is how the constants below are written. Success is
// the word 0 (not 90 00): the client library treats any other word as a
// refusal. Every word the token sends is in this table; docs/soft-token.md
// says when each one comes.
#pragma once

#include <cstdint>
#include <string_view>

namespace sm::softtoken {

constexpr std::uint16_t Sw(std::uint8_t sw1, std::uint8_t sw2) {
  return static_cast<std::uint16_t>(sw1 | (sw2 << 8));
}

enum class Status : std::uint16_t {
  kOk = 0,
  kWrongLength = Sw(0x67, 0x00),           // a length word or data length the command cannot take
  kMemoryFailure = Sw(0x65, 0x81),         // the persistent store refused the change
  kSecurityNotSatisfied = Sw(0x69, 0x82),  // the command needs a login on this channel
  kBlocked = Sw(0x69, 0x83),               // the PIN (or the secure-memory password) is blocked
  kConditionsNotSatisfied = Sw(0x69, 0x85),  // no stream running, or a key of the wrong use
  kNotAllowed = Sw(0x69, 0x86),            // the object may not be destroyed or exported that way
  kWrongData = Sw(0x6A, 0x80),             // a blob, key or block that does not check out
  kNotFound = Sw(0x6A, 0x83),              // an empty certificate slot
  kNoSpace = Sw(0x6A, 0x84),               // a table of the token is full
  kWrongParameter = Sw(0x6A, 0x86),        // an option, mode, form, family or selector it does not know
  kKeyNotFound = Sw(0x6A, 0x88),           // no key of the needed kind under that handle
  kOutOfRange = Sw(0x6B, 0x00),            // a memory address or offset outside the memory
  kUnknownCommand = Sw(0x6D, 0x00),        // a command code above 44
  kUnknownChannel = Sw(0x68, 0x81),        // a channel the token has not assigned
  kInternal = Sw(0x6F, 0x00),              // the cryptographic library failed
};

// Wrong PIN or password with `triesLeft` attempts remaining: 63 Cx.
constexpr std::uint16_t WrongSecret(unsigned triesLeft) {
  return Sw(0x63, static_cast<std::uint8_t>(0xC0 | (triesLeft & 0x0F)));
}

constexpr std::uint16_t Word(Status s) { return static_cast<std::uint16_t>(s); }

std::string_view StatusName(std::uint16_t word);

}  // namespace sm::softtoken
