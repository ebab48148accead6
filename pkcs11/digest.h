// Digests computed on the host with OpenSSL: C_Digest*, and the digests the
// RSA signature mechanisms sign.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "p11.h"

namespace p11 {

// The OpenSSL digest of a Cryptoki digest mechanism, or null.
const EVP_MD* DigestOf(CK_MECHANISM_TYPE type);

// A digest computed on the host (CKM_MD5, CKM_SHA_1, CKM_SHA224 ...).
class Digest {
 public:
  // CKR_MECHANISM_INVALID for a mechanism that is not a digest here.
  explicit Digest(CK_MECHANISM_TYPE type);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  std::size_t size() const { return size_; }
  void Update(const std::uint8_t* data, std::size_t length);
  // The digest; the object is spent afterwards.
  Bytes Final();
  // The same, written to the size() bytes at `out`.
  void Final(std::uint8_t* out);

 private:
  EVP_MD_CTX* context_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace p11
