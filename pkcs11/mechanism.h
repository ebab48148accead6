// The mechanisms: the table C_GetMechanismList/Info report, host digests,
// and RSA PKCS#1 v1.5 signatures whose block is built (and, verifying,
// checked in constant time) on the host around the token's raw RSA
// operation.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "object.h"
#include "p11.h"

namespace p11 {

class Slot;

struct Mechanism {
  CK_MECHANISM_TYPE type;
  CK_MECHANISM_INFO info;
};

const std::vector<Mechanism>& Mechanisms();
// The entry of `type`; CKR_MECHANISM_INVALID when the module has none.
const Mechanism& FindMechanism(CK_MECHANISM_TYPE type);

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

 private:
  EVP_MD_CTX* context_ = nullptr;
  std::size_t size_ = 0;
};

// One C_SignInit or C_VerifyInit: the mechanism, the key it uses, and the
// data fed so far (digested as it comes for the hash-and-sign mechanisms,
// kept for CKM_RSA_PKCS).
class SignatureOperation {
 public:
  // `key` must be an RSA key allowing the operation (CKA_SIGN or
  // CKA_VERIFY); CKR_KEY_TYPE_INCONSISTENT, CKR_KEY_FUNCTION_NOT_PERMITTED
  // or CKR_MECHANISM_INVALID otherwise.
  SignatureOperation(const CK_MECHANISM& mechanism, const Object& key, bool sign);

  std::size_t SignatureSize() const { return modulusBytes_; }
  bool usesPrivateKey() const { return sign_; }
  void Update(const std::uint8_t* data, std::size_t length);
  // Writes the SignatureSize() bytes of the signature over everything fed.
  void Sign(Slot& slot, std::uint8_t* signature);
  // CKR_OK, CKR_SIGNATURE_INVALID or CKR_SIGNATURE_LEN_RANGE.
  CK_RV Verify(Slot& slot, const std::uint8_t* signature, std::size_t length);

 private:
  // The encoded message: DigestInfo and digest, or the raw data.
  Bytes Message();
  // 00 01 FF..FF 00 message, SignatureSize() bytes.
  void Block(const Bytes& message, std::uint8_t* out) const;

  CK_MECHANISM_TYPE type_;
  bool sign_;
  std::uint32_t keyHandle_;
  std::size_t modulusBytes_;
  std::unique_ptr<Digest> digest_;
  const std::uint8_t* prefix_ = nullptr;
  std::size_t prefixSize_ = 0;
  Bytes data_;
};

}  // namespace p11
