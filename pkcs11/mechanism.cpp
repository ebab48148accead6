#include "mechanism.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "secmodule/secmodule.h"
#include "slot.h"

namespace p11 {

namespace {

// The token's raw RSA operations take and give 128-byte blocks, keys
// shorter than 1024 bits right-aligned in them.
constexpr std::size_t kRsaBlock = 128;
constexpr CK_ULONG kMinKeyBits = 512;
constexpr CK_ULONG kMaxKeyBits = 1024;
// PKCS#1 v1.5: at least 8 bytes of FF padding and 3 framing bytes.
constexpr std::size_t kPkcs1Overhead = 11;
// The token's status word for a block not below the modulus.
constexpr std::uint16_t kBlockNotBelowModulus = 0x806A;

// DER DigestInfo prefixes (RFC 8017, 9.2 note 1).
constexpr std::uint8_t kMd5Info[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                     0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr std::uint8_t kSha1Info[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                      0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr std::uint8_t kSha224Info[] = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
constexpr std::uint8_t kSha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr std::uint8_t kSha384Info[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
constexpr std::uint8_t kSha512Info[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

struct HashAndSign {
  CK_MECHANISM_TYPE signature;
  CK_MECHANISM_TYPE digest;
  const std::uint8_t* prefix;
  std::size_t prefixSize;
};

constexpr HashAndSign kHashAndSign[] = {
    {CKM_MD5_RSA_PKCS, CKM_MD5, kMd5Info, sizeof kMd5Info},
    {CKM_SHA1_RSA_PKCS, CKM_SHA_1, kSha1Info, sizeof kSha1Info},
    {CKM_SHA224_RSA_PKCS, CKM_SHA224, kSha224Info, sizeof kSha224Info},
    {CKM_SHA256_RSA_PKCS, CKM_SHA256, kSha256Info, sizeof kSha256Info},
    {CKM_SHA384_RSA_PKCS, CKM_SHA384, kSha384Info, sizeof kSha384Info},
    {CKM_SHA512_RSA_PKCS, CKM_SHA512, kSha512Info, sizeof kSha512Info},
};

const EVP_MD* DigestAlgorithm(CK_MECHANISM_TYPE type) {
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

std::vector<Mechanism> MakeMechanisms() {
  std::vector<Mechanism> list;
  const CK_FLAGS rsaFlags = CKF_HW | CKF_SIGN | CKF_VERIFY;
  list.push_back({CKM_RSA_PKCS, {kMinKeyBits, kMaxKeyBits, rsaFlags}});
  for (const HashAndSign& h : kHashAndSign) list.push_back({h.signature, {kMinKeyBits, kMaxKeyBits, rsaFlags}});
  for (CK_MECHANISM_TYPE digest : {CKM_MD5, CKM_SHA_1, CKM_SHA224, CKM_SHA256, CKM_SHA384, CKM_SHA512}) {
    list.push_back({digest, {0, 0, CKF_DIGEST}});
  }
  return list;
}

}  // namespace

const std::vector<Mechanism>& Mechanisms() {
  static const std::vector<Mechanism> list = MakeMechanisms();
  return list;
}

const Mechanism& FindMechanism(CK_MECHANISM_TYPE type) {
  for (const Mechanism& m : Mechanisms()) {
    if (m.type == type) return m;
  }
  Fail(CKR_MECHANISM_INVALID);
}

Digest::Digest(CK_MECHANISM_TYPE type) {
  const EVP_MD* md = DigestAlgorithm(type);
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

SignatureOperation::SignatureOperation(const CK_MECHANISM& mechanism, const Object& key, bool sign)
    : type_(mechanism.mechanism), sign_(sign), keyHandle_(key.keyHandle), modulusBytes_(key.modulusBytes) {
  const Mechanism& entry = FindMechanism(type_);
  if ((entry.info.flags & (sign ? CKF_SIGN : CKF_VERIFY)) == 0) Fail(CKR_MECHANISM_INVALID);
  if (mechanism.ulParameterLen != 0) Fail(CKR_MECHANISM_PARAM_INVALID);
  const CK_OBJECT_CLASS wanted = sign ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
  const Attribute* keyType = key.Find(CKA_KEY_TYPE);
  if (key.objectClass != wanted || keyType == nullptr || keyType->value != ValueBytes<CK_KEY_TYPE>(CKK_RSA)) {
    Fail(CKR_KEY_TYPE_INCONSISTENT);
  }
  if (!key.Flag(sign ? CKA_SIGN : CKA_VERIFY)) Fail(CKR_KEY_FUNCTION_NOT_PERMITTED);
  if (modulusBytes_ == 0 || modulusBytes_ > kRsaBlock) Fail(CKR_KEY_SIZE_RANGE);
  for (const HashAndSign& h : kHashAndSign) {
    if (h.signature == type_) {
      digest_ = std::make_unique<Digest>(h.digest);
      prefix_ = h.prefix;
      prefixSize_ = h.prefixSize;
    }
  }
}

void SignatureOperation::Update(const std::uint8_t* data, std::size_t length) {
  if (digest_) {
    digest_->Update(data, length);
    return;
  }
  // CKM_RSA_PKCS signs the data itself, which must fit one block.
  if (data_.size() + length > modulusBytes_ - kPkcs1Overhead) Fail(CKR_DATA_LEN_RANGE);
  data_.insert(data_.end(), data, data + length);
}

Bytes SignatureOperation::Message() {
  if (!digest_) return data_;
  Bytes message(prefix_, prefix_ + prefixSize_);
  const Bytes hash = digest_->Final();
  message.insert(message.end(), hash.begin(), hash.end());
  return message;
}

void SignatureOperation::Block(const Bytes& message, std::uint8_t* out) const {
  if (message.size() > modulusBytes_ - kPkcs1Overhead) Fail(CKR_DATA_LEN_RANGE);
  const std::size_t padding = modulusBytes_ - 3 - message.size();
  out[0] = 0x00;
  out[1] = 0x01;
  std::memset(out + 2, 0xFF, padding);
  out[2 + padding] = 0x00;
  std::memcpy(out + 3 + padding, message.data(), message.size());
}

void SignatureOperation::Sign(Slot& slot, std::uint8_t* signature) {
  const std::uint32_t module = slot.Module();
  SecretBytes block(kRsaBlock);
  SecretBytes result(kRsaBlock);
  const std::size_t offset = kRsaBlock - modulusBytes_;
  Block(Message(), block.data() + offset);
  slot.Check(SM_PrivateKeyCalc(module, keyHandle_, block.data(), result.data()));
  std::memcpy(signature, result.data() + offset, modulusBytes_);
}

CK_RV SignatureOperation::Verify(Slot& slot, const std::uint8_t* signature, std::size_t length) {
  if (length != modulusBytes_) return CKR_SIGNATURE_LEN_RANGE;
  const std::uint32_t module = slot.Module();
  SecretBytes input(kRsaBlock);
  SecretBytes recovered(kRsaBlock);
  SecretBytes expected(kRsaBlock);
  const std::size_t offset = kRsaBlock - modulusBytes_;
  std::memcpy(input.data() + offset, signature, length);
  Block(Message(), expected.data() + offset);
  const std::uint16_t status = SM_PublicKeyCalc(module, keyHandle_, input.data(), recovered.data());
  // A signature not below the modulus is not a signature of this key.
  if (status == kBlockNotBelowModulus) return CKR_SIGNATURE_INVALID;
  slot.Check(status);
  // The whole 128-byte block, leading zeros included, in constant time.
  return CRYPTO_memcmp(recovered.data(), expected.data(), kRsaBlock) == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

}  // namespace p11
