// Conversion of an RSA public key into the 260-byte RsaPublicKeyBlob.
//
// Layout: `bits` (u32 little-endian, significant bits of the modulus), then
// the modulus and the public exponent, each an unsigned big-endian number
// right-aligned in a 128-byte field with zero bytes in front.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <span>

#include "secmodule/secmodule.h"

namespace sm::pki {

inline constexpr std::size_t kPublicKeyBlobSize = sizeof(RsaPublicKeyBlob);  // 260
inline constexpr std::size_t kComponentWidth = 128;

// Fills `blob` from the modulus n and public exponent e of `key`. Returns
// false when the key is not an RSA key (RSA or RSA-PSS), when n or e cannot
// be read, is zero, or needs more than 128 bytes (a modulus longer than
// 1024 bits). On false the content of `blob` is undefined. Allocates nothing
// that outlives the call.
bool PublicKeyBlobFromRsa(const EVP_PKEY* key, std::span<std::uint8_t, kPublicKeyBlobSize> blob);

}  // namespace sm::pki
