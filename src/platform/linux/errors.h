// The POSIX backend's translation of errno values into OsError.
#pragma once

#include "platform/kernel_objects.h"

namespace sm::platform::linux_backend {

OsError Translate(int error);

}  // namespace sm::platform::linux_backend
