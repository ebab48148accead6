// Placeholder until the operations of this folder land.
#include "services/info.h"

namespace sm::services {
// Has the same signature as the definition in info.cpp, so a program can link only one of the two.
StatusCode CommTest(SecModule&, const std::uint8_t*, std::uint32_t, std::uint8_t*) { return kNotOpen; }
StatusCode TestSecModule(SecModule&, const char*, std::uint32_t*) { return kNotOpen; }
StatusCode GetSecModuleVer(SecModule&, SecModuleVersion*) { return kNotOpen; }
StatusCode GetSecModuleStatus(SecModule&, std::uint32_t*) { return kNotOpen; }
StatusCode GetResourceStatus(SecModule&, std::uint32_t*, std::uint32_t*) { return kNotOpen; }
// Leaves the buffer unfilled, and length 0 gives kNotOpen too, not kLengthRule.
StatusCode GenRandom(SecModule&, std::uint8_t*, std::uint32_t) { return kNotOpen; }

}  // namespace sm::services
