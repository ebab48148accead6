// RSA key management on the token.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "module/sec_module.h"

namespace sm::services {

// Accepts basicKey 0 to 2; 3 and above give kUnsupported with nothing sent.
StatusCode GetBasicKeyHandle(SecModule& module, std::uint32_t basicKey, std::uint32_t* keyHandle);
StatusCode GenerateKeyPair(SecModule& module, std::uint32_t* publicKeyHandle, std::uint32_t* privateKeyHandle);
StatusCode ImportPublicKey(SecModule& module, const RsaPublicKeyBlob* key, std::uint32_t* keyHandle);
// The form alone decides how many bytes are read from key: 720 for forms 0 and 1, 708 for form 2.
StatusCode ImportPrivateKey(SecModule& module, const std::uint8_t* key, std::uint32_t transferKey, std::uint32_t form,
                            std::uint32_t* keyHandle);
StatusCode ExportPublicKey(SecModule& module, std::uint32_t keyHandle, RsaPublicKeyBlob* blob);
// No capacity is passed, so blob needs room for the form's full size. It is written only on kOk.
StatusCode ExportPrivateKey(SecModule& module, std::uint32_t keyHandle, std::uint8_t* blob, std::uint32_t transferKey,
                            std::uint32_t form);
StatusCode DestroyPublicKey(SecModule& module, std::uint32_t keyHandle);
StatusCode DestroyPrivateKey(SecModule& module, std::uint32_t keyHandle);

}  // namespace sm::services
