/*
 * Signs, verifies, encrypts and decrypts with RSA by splitting the work: padding and hashing
 * happen on the host, and the bare modular exponentiation on the token. A constructor checks the
 * mechanism, key and parameters and keeps what the later steps need. Signature data then comes in
 * through Update, and Sign or Verify turns it into one padded block with Message and Encode.
 * Encryption and decryption do the same in a single call. Every block exchanged with the token is
 * kRsaBlock bytes, so a shorter key's value sits at the end behind zeros.
 */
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

// A block on the stack that holds secret bytes (a plaintext, the data a
// signature is made over): its `used` bytes at the end wiped when it goes.
// The blocks of public values (signatures, ciphertexts) are plain arrays.
class SecretBlock {
 public:
  // The bytes start out uninitialised, so whoever uses the block must write all of it before it
  // goes to the token. `used` may not exceed kRsaBlock, or the destructor's start address would
  // fall before the array.
  explicit SecretBlock(std::size_t used) : used_(used) {}
  // Runs on a thrown Error as well. For a 768-bit key `used` is 96, so bytes 32 to 127 are wiped
  // and the 32 before them, which hold only leading zeros, are left.
  ~SecretBlock() { Wipe(bytes_ + (kRsaBlock - used_), used_); }
  SecretBlock(const SecretBlock&) = delete;
  SecretBlock& operator=(const SecretBlock&) = delete;
  std::uint8_t* data() { return bytes_; }

 private:
  std::uint8_t bytes_[kRsaBlock];
  std::size_t used_;
};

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

// Gives nullptr for a digest without a row; constexpr, so that the check below can run it at
// compile time.
constexpr const DigestInfo* DigestInfoOf(CK_MECHANISM_TYPE digest) {
  for (const DigestInfo& info : kDigestInfos) {
    if (info.digest == digest) return &info;
  }
  return nullptr;
}

// A digest added to kHashAndSign without a row in kDigestInfos stops the build. That is what lets
// the SignatureOperation constructor use the result of DigestInfoOf without a null check.
constexpr bool EveryHashAndSignHasItsDigestInfo() {
  for (const HashedRsaSignature& h : kHashAndSign) {
    if (DigestInfoOf(h.digest) == nullptr) return false;
  }
  return true;
}
static_assert(EveryHashAndSignHasItsDigestInfo());

// The RSA key behind an operation: its class, type and permission checked.
void CheckKey(const Object& key, CK_OBJECT_CLASS wanted, CK_ATTRIBUTE_TYPE permission) {
  // The attribute value is raw bytes, so its size is compared before memcmp reads a CK_KEY_TYPE
  // from it.
  const Attribute* keyType = key.Find(CKA_KEY_TYPE);
  const CK_KEY_TYPE rsa = CKK_RSA;
  if (key.objectClass != wanted || keyType == nullptr || keyType->value.size() != sizeof rsa ||
      std::memcmp(keyType->value.data(), &rsa, sizeof rsa) != 0) {
    Fail(CKR_KEY_TYPE_INCONSISTENT);
  }
  if (!key.Flag(permission)) Fail(CKR_KEY_FUNCTION_NOT_PERMITTED);
  // Later code computes kRsaBlock - modulusBytes in unsigned arithmetic for offsets and memset
  // lengths; a larger modulus would wrap it around and write outside the blocks.
  if (key.modulusBytes == 0 || key.modulusBytes > kRsaBlock) Fail(CKR_KEY_SIZE_RANGE);
}

// Reads the mechanism's parameter as a Params, only when its length is exactly that of the
// structure. The reference points into the caller's memory, so the constructors copy what they
// need from it and keep no reference.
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
  // A mechanism can exist and still not sign or verify, so the flag for the wanted direction is
  // tested before the key is looked at.
  if ((entry.info.flags & (sign ? CKF_SIGN : CKF_VERIFY)) == 0) Fail(CKR_MECHANISM_INVALID);
  CheckKey(key, sign ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY, sign ? CKA_SIGN : CKA_VERIFY);

  // Keeps this value for plain CKM_RSA_PKCS_PSS, where the digest is named by the parameters alone
  // and there is nothing to compare them with.
  CK_MECHANISM_TYPE pssDigest = CK_UNAVAILABLE_INFORMATION;
  if (type_ == CKM_RSA_X_509) scheme_ = Scheme::kRaw;
  if (type_ == CKM_RSA_PKCS_PSS) scheme_ = Scheme::kPss;
  // A type found in neither table gets no digest. CKM_RSA_PKCS then also keeps the default scheme
  // kPkcs1 and an empty prefix, so the caller's data is padded as it stands and must already hold
  // any DigestInfo.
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
  // (modulusBits_ + 6) / 8 is the encoded length PssEncode works with. It must hold the hash, the
  // salt and two fixed bytes: with 1024 bits it is 128, so SHA-256 leaves room for a salt of up to
  // 128 - 32 - 2 = 94 bytes.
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
  if (dataLength_ + length > modulusBytes_) Fail(CKR_DATA_LEN_RANGE);
  // Successive calls append. This bound is only the block's: the tighter PKCS#1 limit, 117 bytes
  // for a 128-byte modulus, is applied by Pkcs1Type1, and PSS wants exactly one hash length.
  if (length != 0) std::memcpy(data_.data() + dataLength_, data, length);
  dataLength_ += length;
}

// Finishes the digest, so Sign and Verify each call it just once, after the last Update. The
// prefix is empty for PSS, which leaves the bare hash at the start of `message`.
std::size_t SignatureOperation::Message(std::uint8_t* message) {
  if (!digest_) {
    if (dataLength_ != 0) std::memcpy(message, data_.data(), dataLength_);
    return dataLength_;
  }
  static_assert(sizeof kSha512Info + 64 <= kRsaBlock, "the longest DigestInfo and digest fit a block");
  if (prefixSize_ != 0) std::memcpy(message, prefix_, prefixSize_);
  digest_->Final(message + prefixSize_);
  return prefixSize_ + digest_->size();
}

// Fills the whole block, leading zeros included. With a 96-byte modulus, `at` is block + 32. In
// the raw case `length` cannot exceed modulusBytes_, because Update has already refused more.
void SignatureOperation::Encode(const std::uint8_t* message, std::size_t length, std::uint8_t* block) {
  std::memset(block, 0, kRsaBlock - modulusBytes_);
  std::uint8_t* at = block + (kRsaBlock - modulusBytes_);
  switch (scheme_) {
    case Scheme::kPkcs1:
      Pkcs1Type1(message, length, at, modulusBytes_);
      return;
    case Scheme::kRaw:
      // The data as a number, right-aligned; the token refuses one not below the modulus.
      std::memset(at, 0, modulusBytes_ - length);
      if (length != 0) std::memcpy(at + (modulusBytes_ - length), message, length);
      return;
    case Scheme::kPss:
      // Draws a fresh random salt, so two encodings of the same message differ; Verify therefore
      // cannot compare against this output.
      PssEncode(message, length, pssHash_, pssMgf_, saltLength_, modulusBits_, at, modulusBytes_);
      return;
  }
}

void SignatureOperation::Sign(Slot& slot, std::uint8_t* signature) {
  const std::uint32_t module = slot.Module();
  // Message writes from the front of its buffer, not the end, so the full kRsaBlock is given to be
  // wiped.
  SecretBlock message(kRsaBlock);
  SecretBlock block(modulusBytes_);
  std::uint8_t result[kRsaBlock];
  // Arguments are evaluated before the call, so Message has filled the buffer by the time Encode
  // reads it.
  Encode(message.data(), Message(message.data()), block.data());
  slot.Check(SM_PrivateKeyCalc(module, keyHandle_, block.data(), result));
  std::memcpy(signature, result + (kRsaBlock - modulusBytes_), modulusBytes_);
}

// The blocks of a verification hold public values only: the signature,
// what the public operation recovers from it and the block expected of
// the data, which that recovery reveals anyway.
CK_RV SignatureOperation::Verify(Slot& slot, const std::uint8_t* signature, std::size_t length) {
  // Comes first because the memcpy below places `length` bytes at an offset worked out from
  // modulusBytes_.
  if (length != modulusBytes_) return CKR_SIGNATURE_LEN_RANGE;
  const std::uint32_t module = slot.Module();
  std::uint8_t input[kRsaBlock];
  std::uint8_t recovered[kRsaBlock];
  std::uint8_t message[kRsaBlock];
  std::memset(input, 0, kRsaBlock - modulusBytes_);
  std::memcpy(input + (kRsaBlock - modulusBytes_), signature, length);
  const std::size_t messageLength = Message(message);
  const std::uint16_t status = SM_PublicKeyCalc(module, keyHandle_, input, recovered);
  // A signature not below the modulus is not a signature of this key.
  if (status == sw::kWrongData) return CKR_SIGNATURE_INVALID;
  slot.Check(status);
  // The salt is recovered from the block itself, so PSS has its own check. It gets all kRsaBlock
  // bytes and refuses non-zero ones ahead of the encoded message.
  if (scheme_ == Scheme::kPss) {
    const bool good =
        PssVerify(message, messageLength, pssHash_, pssMgf_, saltLength_, modulusBits_, recovered, kRsaBlock);
    return good ? CKR_OK : CKR_SIGNATURE_INVALID;
  }
  std::uint8_t expected[kRsaBlock];
  // PKCS#1 and raw encodings are deterministic, so the expected block can be rebuilt. Data too
  // long for the key leaves here as an Error, not as a return value: SHA-512 makes 19 + 64 = 83
  // bytes, and a 64-byte modulus takes 53.
  Encode(message, messageLength, expected);
  // The whole 128-byte block, leading zeros included, in constant time.
  return CRYPTO_memcmp(recovered, expected, kRsaBlock) == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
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
  // The label is copied, since the caller's buffer need not outlast the constructor. A source of 0
  // is accepted as an empty label, and the source data fields are then not read.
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
  SecretBlock block(modulusBytes_);
  std::uint8_t result[kRsaBlock];
  std::memset(block.data(), 0, kRsaBlock - modulusBytes_);
  std::uint8_t* em = block.data() + (kRsaBlock - modulusBytes_);
  if (type_ == CKM_RSA_PKCS) {
    Pkcs1Type2Encode(plaintext, length, em, modulusBytes_);
  } else if (type_ == CKM_RSA_PKCS_OAEP) {
    // The room for the message depends on the digest: k - 2 * hash - 2, which is 86 bytes for
    // SHA-1 and a 128-byte modulus.
    OaepEncode(plaintext, length, em, modulusBytes_, oaepHash_, oaepMgf_, label_.data(), label_.size());
  } else {
    if (length > modulusBytes_) Fail(CKR_DATA_LEN_RANGE);
    std::memset(em, 0, modulusBytes_ - length);
    if (length != 0) std::memcpy(em + (modulusBytes_ - length), plaintext, length);
  }
  slot.Check(SM_PublicKeyCalc(module, keyHandle_, block.data(), result));
  std::memcpy(out, result + (kRsaBlock - modulusBytes_), modulusBytes_);
}

std::size_t RsaCipherOperation::Decrypt(Slot& slot, const std::uint8_t* ciphertext, std::size_t length,
                                        std::uint8_t* plaintext) {
  if (length != modulusBytes_) Fail(CKR_ENCRYPTED_DATA_LEN_RANGE);
  const std::uint32_t module = slot.Module();
  std::uint8_t input[kRsaBlock];
  SecretBlock block(modulusBytes_);
  std::memset(input, 0, kRsaBlock - modulusBytes_);
  std::memcpy(input + (kRsaBlock - modulusBytes_), ciphertext, length);
  const std::uint16_t status = SM_PrivateKeyCalc(module, keyHandle_, input, block.data());
  // Tested ahead of slot.Check so that this status is reported as bad ciphertext.
  if (status == sw::kWrongData) Fail(CKR_ENCRYPTED_DATA_INVALID);
  slot.Check(status);
  std::uint8_t* em = block.data() + (kRsaBlock - modulusBytes_);
  // Raw decryption has no padding to strip and returns the full modulus length, leading zeros
  // included.
  long size = static_cast<long>(modulusBytes_);
  // Both decoders work in place and move the message to the start of `em`, which is why the copy
  // below reads from there. They return -1 for bad padding, while 0 is a valid empty message.
  if (type_ == CKM_RSA_PKCS) size = Pkcs1Type2Decode(em, modulusBytes_);
  if (type_ == CKM_RSA_PKCS_OAEP) {
    size = OaepDecode(em, modulusBytes_, oaepHash_, oaepMgf_, label_.data(), label_.size());
  }
  if (size < 0) Fail(CKR_ENCRYPTED_DATA_INVALID);
  if (size != 0) std::memcpy(plaintext, em, static_cast<std::size_t>(size));
  return static_cast<std::size_t>(size);
}

}  // namespace p11
