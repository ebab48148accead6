#include "digest.h"

namespace p11 {

const EVP_MD* DigestOf(CK_MECHANISM_TYPE type) {
  switch (type) {
    case CKM_MD5:
      return EVP_md5();
    case CKM_SHA_1:
      return EVP_sha1();
    case CKM_SHA224:
      return EVP_sha224();
    case CKM_SHA256:
      return EVP_sha256();
    case CKM_SHA384:
      return EVP_sha384();
    case CKM_SHA512:
      return EVP_sha512();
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
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context_, out.data(), &size) != 1) Fail(CKR_GENERAL_ERROR);
  out.resize(size);
  return out;
}

}  // namespace p11
