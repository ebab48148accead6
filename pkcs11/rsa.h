// The RSA operations with the token's key pairs: PKCS#1 v1.5 and PSS
// signatures whose block is built (and, verifying, checked in constant
// time) on the host around the token's raw RSA operation, and single-part
// encryption and decryption (PKCS#1 v1.5, raw, OAEP). The encodings
// themselves are rsa_padding.h's.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

#include "digest.h"
#include "object.h"
#include "p11.h"

namespace p11 {

class Slot;

// The sizes of the token's RSA keys, in bits.
inline constexpr CK_ULONG kRsaMinKeyBits = 512;
inline constexpr CK_ULONG kRsaMaxKeyBits = 1024;
// The token's raw RSA operations take and give blocks of this many bytes,
// keys shorter than 1024 bits right-aligned in them.
inline constexpr std::size_t kRsaBlock = kRsaMaxKeyBits / 8;

// A signature mechanism over a digest the host computes, and that digest.
struct HashedRsaSignature {
  CK_MECHANISM_TYPE signature;
  CK_MECHANISM_TYPE digest;
};

// PKCS#1 v1.5 over the digest's DigestInfo.
inline constexpr HashedRsaSignature kHashAndSign[] = {
    {CKM_MD5_RSA_PKCS, CKM_MD5},       {CKM_SHA1_RSA_PKCS, CKM_SHA_1},     {CKM_SHA224_RSA_PKCS, CKM_SHA224},
    {CKM_SHA256_RSA_PKCS, CKM_SHA256}, {CKM_SHA384_RSA_PKCS, CKM_SHA384}, {CKM_SHA512_RSA_PKCS, CKM_SHA512},
};

// EMSA-PSS over the digest.
inline constexpr HashedRsaSignature kHashAndPss[] = {
    {CKM_SHA1_RSA_PKCS_PSS, CKM_SHA_1},     {CKM_SHA224_RSA_PKCS_PSS, CKM_SHA224},
    {CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256}, {CKM_SHA384_RSA_PKCS_PSS, CKM_SHA384},
    {CKM_SHA512_RSA_PKCS_PSS, CKM_SHA512},
};

// One C_SignInit or C_VerifyInit: the mechanism, the key it uses, and the
// data fed so far (digested as it comes for the hash-and-sign mechanisms,
// kept for the others).
class SignatureOperation {
 public:
  // `key` must be an RSA key allowing the operation (CKA_SIGN or
  // CKA_VERIFY); CKR_KEY_TYPE_INCONSISTENT, CKR_KEY_FUNCTION_NOT_PERMITTED,
  // CKR_MECHANISM_INVALID or CKR_MECHANISM_PARAM_INVALID otherwise.
  SignatureOperation(const CK_MECHANISM& mechanism, const Object& key, bool sign);

  std::size_t SignatureSize() const { return modulusBytes_; }
  void Update(const std::uint8_t* data, std::size_t length);
  // Writes the SignatureSize() bytes of the signature over everything fed.
  void Sign(Slot& slot, std::uint8_t* signature);
  // CKR_OK, CKR_SIGNATURE_INVALID or CKR_SIGNATURE_LEN_RANGE.
  CK_RV Verify(Slot& slot, const std::uint8_t* signature, std::size_t length);

 private:
  enum class Scheme { kPkcs1, kRaw, kPss };
  // The data signed, written to `message` (kRsaBlock bytes: a DigestInfo
  // and SHA-512 fit), its length returned: DigestInfo and digest (PKCS#1
  // with a digest), the digest (PSS with a digest), or the data fed.
  std::size_t Message(std::uint8_t* message);
  // The block the private operation is applied to, `kRsaBlock` bytes.
  void Encode(const std::uint8_t* message, std::size_t length, std::uint8_t* block);

  CK_MECHANISM_TYPE type_;
  Scheme scheme_ = Scheme::kPkcs1;
  std::uint32_t keyHandle_;
  std::size_t modulusBytes_;
  std::size_t modulusBits_;
  std::unique_ptr<Digest> digest_;
  const std::uint8_t* prefix_ = nullptr;
  std::size_t prefixSize_ = 0;
  const EVP_MD* pssHash_ = nullptr;
  const EVP_MD* pssMgf_ = nullptr;
  std::size_t saltLength_ = 0;
  // The data fed to a mechanism without a digest: at most one block.
  std::array<std::uint8_t, kRsaBlock> data_{};
  std::size_t dataLength_ = 0;
};

// One C_EncryptInit with an RSA public key or C_DecryptInit with an RSA
// private key, and CKM_RSA_PKCS, CKM_RSA_X_509 or CKM_RSA_PKCS_OAEP. Both
// are single-part.
class RsaCipherOperation {
 public:
  RsaCipherOperation(const CK_MECHANISM& mechanism, const Object& key, bool encrypt);
  std::size_t ciphertextSize() const { return modulusBytes_; }
  // Writes the ciphertextSize() bytes of the encryption of `plaintext`:
  // the block padded on the host, the public operation on the token.
  void Encrypt(Slot& slot, const std::uint8_t* plaintext, std::size_t length, std::uint8_t* out);
  // Writes the plaintext of `ciphertext` to `plaintext` (room for
  // ciphertextSize() bytes) and returns its length;
  // CKR_ENCRYPTED_DATA_LEN_RANGE for a length other than the modulus's,
  // CKR_ENCRYPTED_DATA_INVALID when the padding does not check (found in
  // constant time).
  std::size_t Decrypt(Slot& slot, const std::uint8_t* ciphertext, std::size_t length, std::uint8_t* plaintext);

 private:
  CK_MECHANISM_TYPE type_;
  std::uint32_t keyHandle_;
  std::size_t modulusBytes_;
  const EVP_MD* oaepHash_ = nullptr;
  const EVP_MD* oaepMgf_ = nullptr;
  Bytes label_;
};

}  // namespace p11
