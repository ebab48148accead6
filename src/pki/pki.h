// Public-key operations and certificates.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "module/sec_module.h"

namespace sm::pki {

// Raw key calculation on the token (128-byte blocks).
StatusCode PublicKeyCalc(SecModule& module, std::uint32_t keyHandle, const std::uint8_t* input, std::uint8_t* output);
StatusCode PrivateKeyCalc(SecModule& module, std::uint32_t keyHandle, const std::uint8_t* input, std::uint8_t* output);

// Host digest (no module) and signatures made and checked on the token.
StatusCode HashBlock(const std::uint8_t* data, std::uint32_t dataLength, std::uint8_t* digest, std::uint32_t* digestSize);
StatusCode Signature(SecModule& module, std::uint32_t keyHandle, const std::uint8_t* data, std::uint32_t dataLength,
                     std::uint8_t* signature);
StatusCode Verify(SecModule& module, std::uint32_t keyHandle, const std::uint8_t* data, std::uint32_t dataLength,
                  const std::uint8_t* signature);

// Certificates.
StatusCode GetCert(SecModule& module, std::uint32_t slot, char* certificate);
StatusCode ExtractPublicKey(SecModule& module, const char* certificate, RsaPublicKeyBlob* publicKey);
StatusCode VerifyCert(SecModule& module, const char* certificate, const char* issuerCertificate);

}  // namespace sm::pki
