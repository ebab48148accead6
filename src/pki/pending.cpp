// Placeholder until the operations of this folder land.
#include "pki/pki.h"

namespace sm::pki {
// Each function here has the same signature as a definition in key_calc.cpp, signature.cpp or
// certificates.cpp, so one program can link either this set or that one, not both. No argument is
// read and no output is written.
StatusCode PublicKeyCalc(SecModule&, std::uint32_t, const std::uint8_t*, std::uint8_t*) { return kNotOpen; }
StatusCode PrivateKeyCalc(SecModule&, std::uint32_t, const std::uint8_t*, std::uint8_t*) { return kNotOpen; }
// Takes no module, so kNotOpen here says nothing about a connection.
StatusCode HashBlock(const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t*) { return kNotOpen; }
StatusCode Signature(SecModule&, std::uint32_t, const std::uint8_t*, std::uint32_t, std::uint8_t*) { return kNotOpen; }
StatusCode Verify(SecModule&, std::uint32_t, const std::uint8_t*, std::uint32_t, const std::uint8_t*) { return kNotOpen; }
StatusCode GetCert(SecModule&, std::uint32_t, char*) { return kNotOpen; }
StatusCode ExtractPublicKey(SecModule&, const char*, RsaPublicKeyBlob*) { return kNotOpen; }
StatusCode VerifyCert(SecModule&, const char*, const char*) { return kNotOpen; }

}  // namespace sm::pki
