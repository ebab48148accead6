#include "digest.h"

namespace p11 {

namespace {

// OpenSSL 3 looks a built-in digest (EVP_sha256() ...) up in its providers
// again on every EVP_DigestInit_ex, which cost more than the rest of a
// C_SignInit and C_Sign together; a digest fetched once is used as it is.
// The fetched digests live as long as the process.
struct FetchedDigests {
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_MD* sha224 = EVP_MD_fetch(nullptr, "SHA2-224", nullptr);
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA2-384", nullptr);
  EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA2-512", nullptr);
};

const FetchedDigests& Fetched() {
  static const FetchedDigests digests;
  return digests;
}

// The fetched digest, else (a provider without it) the built-in one.
const EVP_MD* Either(const EVP_MD* fetched, const EVP_MD* builtIn) { return fetched != nullptr ? fetched : builtIn; }

}  // namespace

const EVP_MD* DigestOf(CK_MECHANISM_TYPE type) {
  const FetchedDigests& f = Fetched();
  switch (type) {
    case CKM_MD5:
      return Either(f.md5, EVP_md5());
    case CKM_SHA_1:
      return Either(f.sha1, EVP_sha1());
    case CKM_SHA224:
      return Either(f.sha224, EVP_sha224());
    case CKM_SHA256:
      return Either(f.sha256, EVP_sha256());
    case CKM_SHA384:
      return Either(f.sha384, EVP_sha384());
    case CKM_SHA512:
      return Either(f.sha512, EVP_sha512());
    default:
      return nullptr;
  }
}

Digest::Digest(CK_MECHANISM_TYPE type) {
  const EVP_MD* md = DigestOf(type);
  if (md == nullptr) Fail(CKR_MECHANISM_INVALID);
  context_ = EVP_MD_CTX_new();
  if (context_ == nullptr || EVP_DigestInit_ex(context_, md, nullptr) != 1) {
    EVP_MD_CTX_free(context_);
    Fail(CKR_HOST_MEMORY);
  }
  size_ = static_cast<std::size_t>(EVP_MD_get_size(md));
}

Digest::~Digest() { EVP_MD_CTX_free(context_); }

void Digest::Update(const std::uint8_t* data, std::size_t length) {
  if (length != 0 && EVP_DigestUpdate(context_, data, length) != 1) Fail(CKR_GENERAL_ERROR);
}

Bytes Digest::Final() {
  Bytes out(size_);
  Final(out.data());
  return out;
}

void Digest::Final(std::uint8_t* out) {
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context_, out, &size) != 1 || size != size_) Fail(CKR_GENERAL_ERROR);
}

}  // namespace p11
