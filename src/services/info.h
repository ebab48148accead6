// Module information and diagnostics: test, version, status, resources,
// random bytes and the echo test.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "module/sec_module.h"

namespace sm::services {

StatusCode CommTest(SecModule& module, const std::uint8_t* input, std::uint32_t length, std::uint8_t* output);
StatusCode TestSecModule(SecModule& module, const char* text, std::uint32_t* result);
StatusCode GetSecModuleVer(SecModule& module, SecModuleVersion* version);
StatusCode GetSecModuleStatus(SecModule& module, std::uint32_t* status);
StatusCode GetResourceStatus(SecModule& module, std::uint32_t* first, std::uint32_t* second);
StatusCode GenRandom(SecModule& module, std::uint8_t* buffer, std::uint32_t length);

}  // namespace sm::services
