// Small helpers shared by the symmetric operations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/status.h"
#include "base/command_codes.h"

namespace sm::symmetric {

// The command codes of the symmetric operations.
using namespace sm::command;


// A response that carries a new KeyHandle: status, length word 2, handle.
inline constexpr std::size_t kHandleResponse = 6;
inline constexpr int kHandleLengthWord = 2;
// A response of status and length word only.
inline constexpr std::size_t kStatusResponse = 4;

// The low 16 bits of a 32-bit argument, which is all the token receives.
constexpr std::uint16_t Low16(std::uint32_t value) { return static_cast<std::uint16_t>(value); }

// A pointer the caller must supply is missing. Such a call is a fault of
// the caller; it is refused with the status the call frame gives for any
// fault inside an operation, and nothing is sent.
inline constexpr StatusCode kMissingPointer = kNotOpen;

}  // namespace sm::symmetric
