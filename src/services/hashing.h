// Hashing on the token: init, update and final of a device hash stream.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "module/sec_module.h"

namespace sm::services {

StatusCode HashInit(SecModule& module, std::uint8_t* initialValue, std::uint32_t mode);
StatusCode HashUpdate(SecModule& module, const std::uint8_t* data, std::uint32_t length);
StatusCode HashFinal(SecModule& module, const std::uint8_t* data, std::uint32_t length, std::uint8_t* digest);

}  // namespace sm::services
