// secmodule-pkcs11.dll through secmodule.dll and the test driver to the
// real soft token (smtokend with its loopback TCP listener, started by
// wintest/bridge-ctl.sh on a provisioned token): signatures checked with
// OpenSSL against the token's certificates, a working key's CBC against its
// own ECB, and a removal and insertion made through the soft token's
// control.
#include <windows.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11_library.h"
#include "support/soft_token_process.h"
#include "support/token_bridge.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class Pkcs11BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sm::test::ReadBridgePeer(peer_)) << "no PeerPort and PeerSecret for the driver";
    ASSERT_TRUE(library_.loaded()) << "LoadLibrary or C_GetFunctionList failed: error " << GetLastError();
    p11_ = library_.functions();
    ASSERT_EQ(library_.Initialize(CKF_OS_LOCKING_OK), CKR_OK);
    ASSERT_NO_FATAL_FAILURE(OpenAndLogIn());
  }

  void OpenAndLogIn() {
    ASSERT_EQ(p11_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_), CKR_OK);
    std::string pin = sm::test::kSoftTokenPin;
    ASSERT_EQ(p11_->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()), CKR_OK);
  }

  std::vector<CK_OBJECT_HANDLE> Find(std::vector<CK_ATTRIBUTE> entries) {
    EXPECT_EQ(p11_->C_FindObjectsInit(session_, entries.data(), entries.size()), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> found(16);
    CK_ULONG count = 0;
    EXPECT_EQ(p11_->C_FindObjects(session_, found.data(), found.size(), &count), CKR_OK);
    EXPECT_EQ(p11_->C_FindObjectsFinal(session_), CKR_OK);
    found.resize(count);
    return found;
  }

  Bytes Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE entry{type, nullptr, 0};
    EXPECT_EQ(p11_->C_GetAttributeValue(session_, object, &entry, 1), CKR_OK) << "attribute " << type;
    Bytes value(entry.ulValueLen);
    entry.pValue = value.data();
    EXPECT_EQ(p11_->C_GetAttributeValue(session_, object, &entry, 1), CKR_OK);
    return value;
  }

  // One single-part operation with the two-call length convention.
  template <class Call>
  Bytes TwoCalls(Call call) {
    CK_ULONG length = 0;
    EXPECT_EQ(call(nullptr, &length), CKR_OK);
    Bytes out(length);
    EXPECT_EQ(call(out.data(), &length), CKR_OK);
    out.resize(length);
    return out;
  }

  Bytes Encrypt(CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, Bytes in) {
    EXPECT_EQ(p11_->C_EncryptInit(session_, &mechanism, key), CKR_OK);
    return TwoCalls([&](CK_BYTE_PTR out, CK_ULONG_PTR length) {
      return p11_->C_Encrypt(session_, in.data(), in.size(), out, length);
    });
  }

  Bytes Decrypt(CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, Bytes in) {
    EXPECT_EQ(p11_->C_DecryptInit(session_, &mechanism, key), CKR_OK);
    return TwoCalls([&](CK_BYTE_PTR out, CK_ULONG_PTR length) {
      return p11_->C_Decrypt(session_, in.data(), in.size(), out, length);
    });
  }

  sm::test::BridgePeer peer_;
  sm::wintest::Pkcs11Library library_;
  CK_FUNCTION_LIST_PTR p11_ = nullptr;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
};

// Each certificate's key pair signs on the token (SHA-256 with PKCS#1 v1.5);
// OpenSSL verifies the signature with the key in the certificate, the
// module with the public key object, and a changed byte fails both.
TEST_F(Pkcs11BridgeTest, EachKeyPairSignsWhatOpensslVerifiesWithItsCertificate) {
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  const std::vector<CK_OBJECT_HANDLE> certificates = Find({{CKA_CLASS, &certificateClass, sizeof certificateClass}});
  ASSERT_EQ(certificates.size(), 3u);
  for (CK_OBJECT_HANDLE certificate : certificates) {
    Bytes id = Attribute(certificate, CKA_ID);
    const Bytes der = Attribute(certificate, CKA_VALUE);
    const unsigned char* p = der.data();
    std::unique_ptr<X509, X509Free> x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_NE(x509, nullptr);

    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY, publicClass = CKO_PUBLIC_KEY;
    const auto privateKeys =
        Find({{CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_ID, id.data(), id.size()}});
    const auto publicKeys = Find({{CKA_CLASS, &publicClass, sizeof publicClass}, {CKA_ID, id.data(), id.size()}});
    ASSERT_EQ(privateKeys.size(), 1u);
    ASSERT_EQ(publicKeys.size(), 1u);

    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes data(300);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + certificate);
    ASSERT_EQ(p11_->C_SignInit(session_, &mechanism, privateKeys[0]), CKR_OK);
    Bytes signature = TwoCalls([&](CK_BYTE_PTR out, CK_ULONG_PTR length) {
      return p11_->C_Sign(session_, data.data(), data.size(), out, length);
    });
    ASSERT_EQ(signature.size(), 128u);

    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(x509.get())), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()), 1)
        << "OpenSSL refuses the token's signature";

    ASSERT_EQ(p11_->C_VerifyInit(session_, &mechanism, publicKeys[0]), CKR_OK);
    EXPECT_EQ(p11_->C_Verify(session_, data.data(), data.size(), signature.data(), signature.size()), CKR_OK);
    signature[17] ^= 0x01;
    ASSERT_EQ(p11_->C_VerifyInit(session_, &mechanism, publicKeys[0]), CKR_OK);
    EXPECT_EQ(p11_->C_Verify(session_, data.data(), data.size(), signature.data(), signature.size()),
              CKR_SIGNATURE_INVALID);
  }
}

// The key never leaves the token, so its CBC is checked against its own
// ECB: the first CBC block is the ECB of the first plaintext block XOR the
// IV, whatever the IV; CBC_PAD pads to whole blocks and decrypts back.
TEST_F(Pkcs11BridgeTest, AWorkingKeysCbcWithAnIvIsTheStandardsOverItsEcb) {
  CK_MECHANISM generate{CKM_AES_KEY_GEN, nullptr, 0};
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  ASSERT_EQ(p11_->C_GenerateKey(session_, &generate, nullptr, 0, &key), CKR_OK);
  Bytes iv(16), plaintext(100);
  for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(0xA0 + i);
  for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<std::uint8_t>(i);

  const Bytes cbc = Encrypt({CKM_AES_CBC_PAD, iv.data(), iv.size()}, key, plaintext);
  ASSERT_EQ(cbc.size(), 112u);
  Bytes first(plaintext.begin(), plaintext.begin() + 16);
  for (std::size_t i = 0; i < 16; ++i) first[i] ^= iv[i];
  const Bytes ecb = Encrypt({CKM_AES_ECB, nullptr, 0}, key, first);
  EXPECT_EQ(ecb, Bytes(cbc.begin(), cbc.begin() + 16));
  EXPECT_EQ(Decrypt({CKM_AES_CBC_PAD, iv.data(), iv.size()}, key, cbc), plaintext);
}

// The soft token pulled out through its control: the module's watcher
// closes the session and a waiting thread gets the slot event; after the
// insertion the next C_GetSlotList finds the token, which is an event too,
// and a login works again.
TEST_F(Pkcs11BridgeTest, RemovalAndInsertionThroughTheSoftTokensControl) {
  CK_SLOT_ID slot = 99;
  CK_RV waited = CKR_GENERAL_ERROR;
  std::thread waiter([&] { waited = p11_->C_WaitForSlotEvent(0, &slot, nullptr); });
  ASSERT_EQ(sm::test::BridgeControl(peer_, "remove"), "ok removed\n");
  waiter.join();
  EXPECT_EQ(waited, CKR_OK);
  EXPECT_EQ(slot, 0u);
  CK_SESSION_INFO info{};
  EXPECT_EQ(p11_->C_GetSessionInfo(session_, &info), CKR_SESSION_HANDLE_INVALID);
  CK_ULONG count = 9;
  ASSERT_EQ(p11_->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 0u) << "the token is out";

  ASSERT_EQ(sm::test::BridgeControl(peer_, "insert"), "ok inserted\n");
  ASSERT_EQ(p11_->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(p11_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK) << "the insertion is an event";
  ASSERT_NO_FATAL_FAILURE(OpenAndLogIn());
  ASSERT_EQ(p11_->C_GetSessionInfo(session_, &info), CKR_OK);
  EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
}

}  // namespace
