// The Win32 backend's translation of system error codes into OsError.
#pragma once

#include <cstdint>

#include "platform/kernel_objects.h"

namespace sm::platform::win32 {

// `error` is a GetLastError() value.
OsError Translate(std::uint32_t error);

}  // namespace sm::platform::win32
