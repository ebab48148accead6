// Internal step of SM_ExtractPublicKey, exposed for the tests.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "pki/rsa_blob.h"

namespace sm::pki {

// Parses the PEM certificate `text` and converts its RSA public key into
// `blob`. False when the text is not an accepted certificate, has no public
// key, or the key does not fit an RsaPublicKeyBlob; `blob` is then
// undefined.
bool PublicKeyBlobFromPem(std::string_view text, std::span<std::uint8_t, kPublicKeyBlobSize> blob);

}  // namespace sm::pki
