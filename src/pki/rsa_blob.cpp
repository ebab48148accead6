/*
 * Turns an RSA public key held by OpenSSL into the fixed-size blob, refusing what does not fit
 * instead of truncating it. Modulus and exponent are fetched as owned copies, then the bit count
 * and the two padded numbers are written in order. A failure at the exponent therefore leaves the
 * earlier fields already filled.
 */
#include "pki/rsa_blob.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <cstring>
#include <memory>

#include "base/byte_order.h"

namespace sm::pki {
namespace {

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

BnPtr GetParam(const EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  // With `value` null, OpenSSL allocates the number and the caller must free it.
  if (EVP_PKEY_get_bn_param(key, name, &value) != 1) {
    BN_free(value);
    return nullptr;
  }
  return BnPtr(value);
}

// Writes `value` big-endian into the last bytes of `field`, zeroes in front.
// Fails for a value that is zero or does not fit.
bool WriteComponent(const BIGNUM* value, std::span<std::uint8_t> field) {
  const int bytes = BN_num_bytes(value);
  if (bytes <= 0 || static_cast<std::size_t>(bytes) > field.size()) return false;
  return BN_bn2binpad(value, field.data(), static_cast<int>(field.size())) == static_cast<int>(field.size());
}

}  // namespace

bool PublicKeyBlobFromRsa(const EVP_PKEY* key, std::span<std::uint8_t, kPublicKeyBlobSize> blob) {
  if (key == nullptr) return false;
  const int type = EVP_PKEY_get_base_id(key);
  if (type != EVP_PKEY_RSA && type != EVP_PKEY_RSA_PSS) return false;
  const BnPtr n = GetParam(key, OSSL_PKEY_PARAM_RSA_N);
  const BnPtr e = GetParam(key, OSSL_PKEY_PARAM_RSA_E);
  if (!n || !e) return false;
  StoreU32(blob.data(), static_cast<std::uint32_t>(BN_num_bits(n.get())));
  if (!WriteComponent(n.get(), blob.subspan(4, kComponentWidth))) return false;
  // The exponent field starts at 4 + 128 = 132. For 65537, three bytes long, 125 zero bytes come
  // first and the number takes offsets 257 to 259.
  return WriteComponent(e.get(), blob.subspan(4 + kComponentWidth, kComponentWidth));
}

}  // namespace sm::pki
