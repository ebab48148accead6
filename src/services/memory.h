// Non-volatile memory (application area and key slots) and secure memory.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "module/sec_module.h"

namespace sm::services {

// Checks an application-area offset and length and converts the offset to
// the token's word address. Runs before the module is looked at.
StatusCode ApplicationAreaAddress(std::uint32_t offset, std::uint32_t length, std::uint16_t& wordAddress);

// Move an even number of bytes to or from a word address of the token's
// non-volatile memory (whole chunks through DeviceLink::RunBulk, the rest by one
// exchange).
StatusCode WriteNonVolatile(SecModule& module, std::uint16_t wordAddress, const std::uint8_t* data,
                            std::uint32_t length);
StatusCode ReadNonVolatile(SecModule& module, std::uint16_t wordAddress, std::uint8_t* buffer, std::uint32_t length);
StatusCode WritePublicKey(SecModule& module, const RsaPublicKeyBlob* key, std::uint32_t keySlot);
StatusCode ReadPublicKey(SecModule& module, RsaPublicKeyBlob* buffer, std::uint32_t keySlot);
StatusCode WritePrivateKey(SecModule& module, const std::uint8_t* key, std::uint32_t form, std::uint32_t keySlot);
StatusCode ReadPrivateKey(SecModule& module, std::uint8_t* buffer, std::uint32_t form, std::uint32_t keySlot);
StatusCode WriteSecureMem(SecModule& module, std::uint32_t offset, const std::uint8_t* data, std::uint32_t length,
                          const char* password);
StatusCode ReadSecureMem(SecModule& module, std::uint32_t offset, std::uint8_t* buffer, std::uint32_t length,
                         const char* password);

}  // namespace sm::services
