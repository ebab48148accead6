/*
 * Builds the table of mechanisms the first time it is asked for and hands out references into it.
 * Each entry pairs a mechanism with its key size range and what it may be used for; RSA sizes are
 * in bits, working key sizes in bytes. A lookup walks the list from the front and throws for a
 * type that is not there.
 */
#include "mechanism.h"

#include "rsa.h"

namespace p11 {

namespace {

std::vector<Mechanism> MakeMechanisms() {
  std::vector<Mechanism> list;
  // The token's RSA keys: sizes in bits.
  const CK_FLAGS rsaFlags = CKF_HW | CKF_SIGN | CKF_VERIFY;
  list.push_back({CKM_RSA_PKCS, {kRsaMinKeyBits, kRsaMaxKeyBits, rsaFlags | CKF_ENCRYPT | CKF_DECRYPT}});
  list.push_back({CKM_RSA_X_509, {kRsaMinKeyBits, kRsaMaxKeyBits, rsaFlags | CKF_ENCRYPT | CKF_DECRYPT}});
  list.push_back({CKM_RSA_PKCS_OAEP, {kRsaMinKeyBits, kRsaMaxKeyBits, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT}});
  // The minimum is the maximum too: pairs are generated in one size, while the other RSA entries
  // take a range.
  list.push_back({CKM_RSA_PKCS_KEY_PAIR_GEN, {kRsaMaxKeyBits, kRsaMaxKeyBits, CKF_HW | CKF_GENERATE_KEY_PAIR}});
  list.push_back({CKM_RSA_PKCS_PSS, {kRsaMinKeyBits, kRsaMaxKeyBits, rsaFlags}});
  for (const HashedRsaSignature& h : kHashAndSign) {
    list.push_back({h.signature, {kRsaMinKeyBits, kRsaMaxKeyBits, rsaFlags}});
  }
  for (const HashedRsaSignature& h : kHashAndPss) {
    list.push_back({h.signature, {kRsaMinKeyBits, kRsaMaxKeyBits, rsaFlags}});
  }
  // Working keys: sizes in bytes.
  const CK_FLAGS cipherFlags = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT;
  list.push_back({CKM_AES_KEY_GEN, {16, 16, CKF_HW | CKF_GENERATE}});
  list.push_back({CKM_DES2_KEY_GEN, {16, 16, CKF_HW | CKF_GENERATE}});
  list.push_back({CKM_DES3_KEY_GEN, {24, 24, CKF_HW | CKF_GENERATE}});
  for (CK_MECHANISM_TYPE aes : {CKM_AES_ECB, CKM_AES_CBC, CKM_AES_CBC_PAD}) list.push_back({aes, {16, 16, cipherFlags}});
  for (CK_MECHANISM_TYPE des : {CKM_DES3_ECB, CKM_DES3_CBC, CKM_DES3_CBC_PAD}) {
    // 16 to 24 bytes, as the same mechanisms serve double-length and triple-length keys.
    list.push_back({des, {16, 24, cipherFlags}});
  }
  for (CK_MECHANISM_TYPE digest : {CKM_MD5, CKM_SHA_1, CKM_SHA224, CKM_SHA256, CKM_SHA384, CKM_SHA512}) {
    // A digest has no key, so both sizes are 0.
    list.push_back({digest, {0, 0, CKF_DIGEST}});
  }
  return list;
}

}  // namespace

const std::vector<Mechanism>& Mechanisms() {
  // Made once, even with several threads calling, and const, so references from FindMechanism stay
  // good.
  static const std::vector<Mechanism> list = MakeMechanisms();
  return list;
}

const Mechanism& FindMechanism(CK_MECHANISM_TYPE type) {
  for (const Mechanism& m : Mechanisms()) {
    if (m.type == type) return m;
  }
  Fail(CKR_MECHANISM_INVALID);
}

}  // namespace p11
