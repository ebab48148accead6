// Placeholder until the operations of this folder land.
#include "services/rsa_keys.h"

namespace sm::services {
// Returns kNotOpen whatever the module's state, without calling IsOpen() or sending a request. The
// handle output is not written, so it means nothing after the call.
StatusCode GetBasicKeyHandle(SecModule&, std::uint32_t, std::uint32_t*) { return kNotOpen; }
StatusCode GenerateKeyPair(SecModule&, std::uint32_t*, std::uint32_t*) { return kNotOpen; }
StatusCode ImportPublicKey(SecModule&, const RsaPublicKeyBlob*, std::uint32_t*) { return kNotOpen; }
StatusCode ImportPrivateKey(SecModule&, const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t*) { return kNotOpen; }
StatusCode ExportPublicKey(SecModule&, std::uint32_t, RsaPublicKeyBlob*) { return kNotOpen; }
// Leaves blob untouched, so a buffer the caller did not initialise still holds indeterminate bytes
// and must not be used as a key.
StatusCode ExportPrivateKey(SecModule&, std::uint32_t, std::uint8_t*, std::uint32_t, std::uint32_t) { return kNotOpen; }
StatusCode DestroyPublicKey(SecModule&, std::uint32_t) { return kNotOpen; }
StatusCode DestroyPrivateKey(SecModule&, std::uint32_t) { return kNotOpen; }

}  // namespace sm::services
