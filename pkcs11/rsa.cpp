#include "rsa.h"

#include <openssl/crypto.h>

#include <cstring>

#include "mechanism.h"
#include "rsa_padding.h"
#include "secmodule/secmodule.h"
#include "slot.h"
#include "token_status.h"

namespace p11 {

namespace {

// The token's raw RSA operations take and give 128-byte blocks, keys
// shorter than 1024 bits right-aligned in them.
constexpr std::size_t kRsaBlock = 128;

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

// The DigestInfo prefix of each digest kHashAndSign signs.
struct DigestInfo {
  CK_MECHANISM_TYPE digest;
  const std::uint8_t* prefix;
  std::size_t prefixSize;
};

constexpr DigestInfo kDigestInfos[] = {
    {CKM_MD5, kMd5Info, sizeof kMd5Info},          {CKM_SHA_1, kSha1Info, sizeof kSha1Info},
    {CKM_SHA224, kSha224Info, sizeof kSha224Info}, {CKM_SHA256, kSha256Info, sizeof kSha256Info},
    {CKM_SHA384, kSha384Info, sizeof kSha384Info}, {CKM_SHA512, kSha512Info, sizeof kSha512Info},
};

constexpr const DigestInfo* DigestInfoOf(CK_MECHANISM_TYPE digest) {
  for (const DigestInfo& info : kDigestInfos) {
    if (info.digest == digest) return &info;
  }
  return nullptr;
}

constexpr bool EveryHashAndSignHasItsDigestInfo() {
  for (const HashedRsaSignature& h : kHashAndSign) {
    if (DigestInfoOf(h.digest) == nullptr) return false;
  }
  return true;
}
static_assert(EveryHashAndSignHasItsDigestInfo());

// The RSA key behind an operation: its class, type and permission checked.
void CheckKey(const Object& key, CK_OBJECT_CLASS wanted, CK_ATTRIBUTE_TYPE permission) {
  const Attribute* keyType = key.Find(CKA_KEY_TYPE);
  if (key.objectClass != wanted || keyType == nullptr || keyType->value != ValueBytes<CK_KEY_TYPE>(CKK_RSA)) {
    Fail(CKR_KEY_TYPE_INCONSISTENT);
  }
  if (!key.Flag(permission)) Fail(CKR_KEY_FUNCTION_NOT_PERMITTED);
  if (key.modulusBytes == 0 || key.modulusBytes > kRsaBlock) Fail(CKR_KEY_SIZE_RANGE);
}

template <class Params>
const Params& Parameter(const CK_MECHANISM& mechanism) {
  if (mechanism.pParameter == nullptr || mechanism.ulParameterLen != sizeof(Params)) {
    Fail(CKR_MECHANISM_PARAM_INVALID);
  }
  return *static_cast<const Params*>(mechanism.pParameter);
}

}  // namespace

SignatureOperation::SignatureOperation(const CK_MECHANISM& mechanism, const Object& key, bool sign)
    : type_(mechanism.mechanism),
      keyHandle_(key.keyHandle),
      modulusBytes_(key.modulusBytes),
      modulusBits_(key.modulusBits) {
  const Mechanism& entry = FindMechanism(type_);
  if ((entry.info.flags & (sign ? CKF_SIGN : CKF_VERIFY)) == 0) Fail(CKR_MECHANISM_INVALID);
  CheckKey(key, sign ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY, sign ? CKA_SIGN : CKA_VERIFY);

  CK_MECHANISM_TYPE pssDigest = CK_UNAVAILABLE_INFORMATION;
  if (type_ == CKM_RSA_X_509) scheme_ = Scheme::kRaw;
  if (type_ == CKM_RSA_PKCS_PSS) scheme_ = Scheme::kPss;
  for (const HashedRsaSignature& h : kHashAndSign) {
    if (h.signature == type_) {
      digest_ = std::make_unique<Digest>(h.digest);
      const DigestInfo* info = DigestInfoOf(h.digest);
      prefix_ = info->prefix;
      prefixSize_ = info->prefixSize;
    }
  }
  for (const HashedRsaSignature& h : kHashAndPss) {
    if (h.signature == type_) {
      scheme_ = Scheme::kPss;
      pssDigest = h.digest;
      digest_ = std::make_unique<Digest>(h.digest);
    }
  }
  if (scheme_ != Scheme::kPss) {
    if (mechanism.ulParameterLen != 0) Fail(CKR_MECHANISM_PARAM_INVALID);
    return;
  }
  const auto& params = Parameter<CK_RSA_PKCS_PSS_PARAMS>(mechanism);
  pssHash_ = DigestOf(params.hashAlg);
  pssMgf_ = MgfDigestOf(params.mgf);
  saltLength_ = params.sLen;
  // A hash-and-sign PSS mechanism names its digest; the parameters must agree.
  if (pssHash_ == nullptr || pssMgf_ == nullptr ||
      (pssDigest != CK_UNAVAILABLE_INFORMATION && params.hashAlg != pssDigest) ||
      (modulusBits_ + 6) / 8 < static_cast<std::size_t>(EVP_MD_get_size(pssHash_)) + saltLength_ + 2) {
    Fail(CKR_MECHANISM_PARAM_INVALID);
  }
}

void SignatureOperation::Update(const std::uint8_t* data, std::size_t length) {
  if (digest_) {
    digest_->Update(data, length);
    return;
  }
  // The mechanisms without a digest take data that fits one block.
  if (data_.size() + length > modulusBytes_) Fail(CKR_DATA_LEN_RANGE);
  data_.insert(data_.end(), data, data + length);
}

Bytes SignatureOperation::Message() {
  if (!digest_) return data_;
  Bytes message(prefix_, prefix_ + prefixSize_);
  const Bytes hash = digest_->Final();
  message.insert(message.end(), hash.begin(), hash.end());
  return message;
}

void SignatureOperation::Encode(const Bytes& message, std::uint8_t* block) {
  std::memset(block, 0, kRsaBlock);
  std::uint8_t* at = block + (kRsaBlock - modulusBytes_);
  switch (scheme_) {
    case Scheme::kPkcs1:
      Pkcs1Type1(message.data(), message.size(), at, modulusBytes_);
      return;
    case Scheme::kRaw:
      // The data as a number, right-aligned; the token refuses one not below the modulus.
      std::memcpy(at + (modulusBytes_ - message.size()), message.data(), message.size());
      return;
    case Scheme::kPss:
      PssEncode(message.data(), message.size(), pssHash_, pssMgf_, saltLength_, modulusBits_, at, modulusBytes_);
      return;
  }
}

void SignatureOperation::Sign(Slot& slot, std::uint8_t* signature) {
  const std::uint32_t module = slot.Module();
  WipedBytes block(kRsaBlock);
  WipedBytes result(kRsaBlock);
  Encode(Message(), block.data());
  slot.Check(SM_PrivateKeyCalc(module, keyHandle_, block.data(), result.data()));
  std::memcpy(signature, result.data() + (kRsaBlock - modulusBytes_), modulusBytes_);
}

CK_RV SignatureOperation::Verify(Slot& slot, const std::uint8_t* signature, std::size_t length) {
  if (length != modulusBytes_) return CKR_SIGNATURE_LEN_RANGE;
  const std::uint32_t module = slot.Module();
  WipedBytes input(kRsaBlock);
  WipedBytes recovered(kRsaBlock);
  std::memcpy(input.data() + (kRsaBlock - modulusBytes_), signature, length);
  const Bytes message = Message();
  const std::uint16_t status = SM_PublicKeyCalc(module, keyHandle_, input.data(), recovered.data());
  // A signature not below the modulus is not a signature of this key.
  if (status == sw::kWrongData) return CKR_SIGNATURE_INVALID;
  slot.Check(status);
  if (scheme_ == Scheme::kPss) {
    const bool good = PssVerify(message.data(), message.size(), pssHash_, pssMgf_, saltLength_, modulusBits_,
                                recovered.data(), kRsaBlock);
    return good ? CKR_OK : CKR_SIGNATURE_INVALID;
  }
  WipedBytes expected(kRsaBlock);
  Encode(message, expected.data());
  // The whole 128-byte block, leading zeros included, in constant time.
  return CRYPTO_memcmp(recovered.data(), expected.data(), kRsaBlock) == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

RsaCipherOperation::RsaCipherOperation(const CK_MECHANISM& mechanism, const Object& key, bool encrypt)
    : type_(mechanism.mechanism), keyHandle_(key.keyHandle), modulusBytes_(key.modulusBytes) {
  const Mechanism& entry = FindMechanism(type_);
  if ((entry.info.flags & (encrypt ? CKF_ENCRYPT : CKF_DECRYPT)) == 0) Fail(CKR_MECHANISM_INVALID);
  CheckKey(key, encrypt ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY, encrypt ? CKA_ENCRYPT : CKA_DECRYPT);
  if (type_ != CKM_RSA_PKCS_OAEP) {
    if (mechanism.ulParameterLen != 0) Fail(CKR_MECHANISM_PARAM_INVALID);
    return;
  }
  const auto& params = Parameter<CK_RSA_PKCS_OAEP_PARAMS>(mechanism);
  oaepHash_ = DigestOf(params.hashAlg);
  oaepMgf_ = MgfDigestOf(params.mgf);
  if (oaepHash_ == nullptr || oaepMgf_ == nullptr) Fail(CKR_MECHANISM_PARAM_INVALID);
  if (params.source == CKZ_DATA_SPECIFIED && params.ulSourceDataLen != 0) {
    if (params.pSourceData == nullptr) Fail(CKR_MECHANISM_PARAM_INVALID);
    const auto* label = static_cast<const std::uint8_t*>(params.pSourceData);
    label_.assign(label, label + params.ulSourceDataLen);
  } else if (params.source != CKZ_DATA_SPECIFIED && params.source != 0) {
    Fail(CKR_MECHANISM_PARAM_INVALID);
  }
}

void RsaCipherOperation::Encrypt(Slot& slot, const std::uint8_t* plaintext, std::size_t length, std::uint8_t* out) {
  const std::uint32_t module = slot.Module();
  WipedBytes block(kRsaBlock);
  WipedBytes result(kRsaBlock);
  std::uint8_t* em = block.data() + (kRsaBlock - modulusBytes_);
  if (type_ == CKM_RSA_PKCS) {
    Pkcs1Type2Encode(plaintext, length, em, modulusBytes_);
  } else if (type_ == CKM_RSA_PKCS_OAEP) {
    OaepEncode(plaintext, length, em, modulusBytes_, oaepHash_, oaepMgf_, label_.data(), label_.size());
  } else {
    if (length > modulusBytes_) Fail(CKR_DATA_LEN_RANGE);
    std::memcpy(em + (modulusBytes_ - length), plaintext, length);
  }
  slot.Check(SM_PublicKeyCalc(module, keyHandle_, block.data(), result.data()));
  std::memcpy(out, result.data() + (kRsaBlock - modulusBytes_), modulusBytes_);
}

void RsaCipherOperation::Decrypt(Slot& slot, const std::uint8_t* ciphertext, std::size_t length,
                               WipedBytes& plaintext) {
  if (length != modulusBytes_) Fail(CKR_ENCRYPTED_DATA_LEN_RANGE);
  const std::uint32_t module = slot.Module();
  WipedBytes input(kRsaBlock);
  WipedBytes block(kRsaBlock);
  std::memcpy(input.data() + (kRsaBlock - modulusBytes_), ciphertext, length);
  const std::uint16_t status = SM_PrivateKeyCalc(module, keyHandle_, input.data(), block.data());
  if (status == sw::kWrongData) Fail(CKR_ENCRYPTED_DATA_INVALID);
  slot.Check(status);
  std::uint8_t* em = block.data() + (kRsaBlock - modulusBytes_);
  long size = static_cast<long>(modulusBytes_);
  if (type_ == CKM_RSA_PKCS) size = Pkcs1Type2Decode(em, modulusBytes_);
  if (type_ == CKM_RSA_PKCS_OAEP) {
    size = OaepDecode(em, modulusBytes_, oaepHash_, oaepMgf_, label_.data(), label_.size());
  }
  if (size < 0) Fail(CKR_ENCRYPTED_DATA_INVALID);
  WipedBytes out(static_cast<std::size_t>(size));
  if (size != 0) std::memcpy(out.data(), em, static_cast<std::size_t>(size));
  plaintext.Swap(out);
}

}  // namespace p11
