// Placeholder until the operations of this folder land.
#include "services/memory.h"

namespace sm::services {
// The word-address functions declared in memory.h are defined in nonvolatile.cpp, which can
// therefore link beside these stubs.
StatusCode WritePublicKey(SecModule&, const RsaPublicKeyBlob*, std::uint32_t) { return kNotOpen; }
StatusCode ReadPublicKey(SecModule&, RsaPublicKeyBlob*, std::uint32_t) { return kNotOpen; }
StatusCode WritePrivateKey(SecModule&, const std::uint8_t*, std::uint32_t, std::uint32_t) { return kNotOpen; }
StatusCode ReadPrivateKey(SecModule&, std::uint8_t*, std::uint32_t, std::uint32_t) { return kNotOpen; }
StatusCode WriteSecureMem(SecModule&, std::uint32_t, const std::uint8_t*, std::uint32_t, const char*) { return kNotOpen; }
// Nothing is written to the buffer, so a caller must test the status before using its contents.
StatusCode ReadSecureMem(SecModule&, std::uint32_t, std::uint8_t*, std::uint32_t, const char*) { return kNotOpen; }

}  // namespace sm::services
