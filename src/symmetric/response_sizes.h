// The response sizes the symmetric operations expect, and the status they
// refuse a missing pointer with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/status.h"

namespace sm::symmetric {

// A response that carries a new KeyHandle: status, length word 2, handle.
inline constexpr std::size_t kHandleResponse = 6;
inline constexpr int kHandleLengthWord = 2;

// A pointer the caller must supply is missing. Such a call is a fault of
// the caller; it is refused with the status the export-call wrapper gives for any
// fault inside an operation, and nothing is sent.
inline constexpr StatusCode kMissingPointer = kNotOpen;

}  // namespace sm::symmetric
