// Placeholder until the operations of this folder land.
#include "services/hashing.h"

namespace sm::services {
StatusCode HashInit(SecModule&, std::uint8_t*, std::uint32_t) { return kNotOpen; }
StatusCode HashUpdate(SecModule&, const std::uint8_t*, std::uint32_t) { return kNotOpen; }
StatusCode HashFinal(SecModule&, const std::uint8_t*, std::uint32_t, std::uint8_t*) { return kNotOpen; }

}  // namespace sm::services
