// Small helpers shared by the symmetric operations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byte_order.h"
#include "base/command_codes.h"
#include "base/status.h"

namespace sm::symmetric {

// The command codes of the symmetric operations.
using namespace sm::command;

// A response that carries a new KeyHandle: status, length word 2, handle.
inline constexpr std::size_t kHandleResponse = 6;
inline constexpr int kHandleLengthWord = 2;
// A response of status and length word only.
inline constexpr std::size_t kStatusResponse = 4;

// A pointer the caller must supply is missing. Such a call is a fault of
// the caller; it is refused with the status the call frame gives for any
// fault inside an operation, and nothing is sent.
inline constexpr StatusCode kMissingPointer = kNotOpen;

}  // namespace sm::symmetric
