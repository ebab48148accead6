// End to end against the soft token (smtokend): the certificates of its
// three slots read, their keys extracted and their signatures checked, and
// signatures of a basic key opened by OpenSSL's own RSA public operation.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "secmodule/secmodule.h"
#include "support/soft_token_process.h"
#include "support/temp_device_dir.h"

namespace {

constexpr std::uint32_t kBasicKey0 = 0x0100;  // the soft token's first basic key; slot 0 certifies it

using Block = std::array<std::uint8_t, 128>;
using CertificateBuffer = std::array<char, 2048>;

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// The public key of a PEM certificate, parsed by OpenSSL's own PEM reader.
KeyPtr PublicKeyOf(const char* pem) {
  BIO* bio = BIO_new_mem_buf(pem, -1);
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (certificate == nullptr) return nullptr;
  KeyPtr key(X509_get_pubkey(certificate));
  X509_free(certificate);
  return key;
}

std::vector<std::uint8_t> ModulusOf(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, bytes.data());
  BN_free(n);
  return bytes;
}

// OpenSSL's raw RSA public operation (no padding) on a 128-byte block.
std::optional<Block> RawPublic(EVP_PKEY* key, const Block& input) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  Block output{};
  std::size_t length = output.size();
  const bool ok = context != nullptr && EVP_PKEY_encrypt_init(context) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING) == 1 &&
                  EVP_PKEY_encrypt(context, output.data(), &length, input.data(), input.size()) == 1 && length == 128;
  EVP_PKEY_CTX_free(context);
  if (!ok) return std::nullopt;
  return output;
}

class SoftTokenTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(token_.ok()) << token_.log();
    ASSERT_EQ(SM_OpenSecModule(&handle_, 0, 0), SM_OK);
  }
  void TearDown() override { SM_CloseSecModule(handle_); }

  CertificateBuffer Certificate(std::uint32_t slot) {
    CertificateBuffer buffer{};
    EXPECT_EQ(SM_GetCert(handle_, slot, buffer.data()), SM_OK) << "slot " << slot;
    return buffer;
  }

  sm::test::TempDeviceDir dir_;
  sm::test::SoftTokenProcess token_{dir_.path()};
  std::uint32_t handle_ = 0;
};

TEST_F(SoftTokenTest, EachCertificateYieldsItsKeyAndVerifiesAgainstItsIssuer) {
  std::array<CertificateBuffer, 3> certificates;
  for (std::uint32_t slot = 0; slot < 3; ++slot) {
    SCOPED_TRACE(testing::Message() << "slot " << slot);
    certificates[slot] = Certificate(slot);
    RsaPublicKeyBlob blob{};
    ASSERT_EQ(SM_ExtractPublicKey(handle_, certificates[slot].data(), &blob), SM_OK);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&blob);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 4), (std::vector<std::uint8_t>{0x00, 0x04, 0x00, 0x00}));
    const KeyPtr key = PublicKeyOf(certificates[slot].data());
    ASSERT_TRUE(key);
    EXPECT_EQ(std::vector<std::uint8_t>(blob.modulus, blob.modulus + 128), ModulusOf(key.get()));
    EXPECT_EQ(std::vector<std::uint8_t>(blob.publicExponent + 125, blob.publicExponent + 128),
              (std::vector<std::uint8_t>{0x01, 0x00, 0x01}));
  }
  // Slot 0 is the issuer of all three, itself included.
  for (std::uint32_t slot = 0; slot < 3; ++slot) {
    EXPECT_EQ(SM_VerifyCert(handle_, certificates[slot].data(), certificates[0].data()), SM_OK) << "slot " << slot;
  }
  EXPECT_EQ(SM_VerifyCert(handle_, certificates[1].data(), certificates[2].data()), SM_E_VERIFY);
  EXPECT_EQ(SM_VerifyCert(handle_, certificates[0].data(), certificates[1].data()), SM_E_VERIFY);
  CertificateBuffer none{};
  EXPECT_EQ(SM_GetCert(handle_, 3, none.data()), SM_E_CERT_SLOT);
}

TEST_F(SoftTokenTest, SignaturesOpenWithOpenSslToTheBlockOfTheMd5Digest) {
  // The signer logs in on a channel of its own; handle_ stays logged out.
  std::uint32_t signer = 0;
  ASSERT_EQ(SM_OpenSecModule(&signer, 0, 0), SM_OK);
  ASSERT_EQ(SM_Login(signer, sm::test::kSoftTokenPin), SM_OK);

  std::vector<std::uint8_t> data(3000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  Block signature{};
  ASSERT_EQ(SM_Signature(signer, kBasicKey0, data.data(), static_cast<uint32_t>(data.size()), signature.data()), SM_OK);

  Block expected;
  expected[0] = 0x00;
  expected[1] = 0x01;
  std::fill(expected.begin() + 2, expected.begin() + 111, 0xFF);
  expected[111] = 0x00;
  unsigned int size = 0;
  ASSERT_EQ(EVP_Digest(data.data(), data.size(), expected.data() + 112, &size, EVP_md5(), nullptr), 1);

  const KeyPtr key = PublicKeyOf(Certificate(0).data());
  ASSERT_TRUE(key);
  const std::optional<Block> opened = RawPublic(key.get(), signature);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, expected);

  // The token's own public operation agrees, and SM_Verify accepts it, also
  // on a module that is not logged in.
  Block calculated{};
  EXPECT_EQ(SM_PublicKeyCalc(handle_, kBasicKey0, signature.data(), calculated.data()), SM_OK);
  EXPECT_EQ(calculated, expected);
  EXPECT_EQ(SM_Verify(handle_, kBasicKey0, data.data(), static_cast<uint32_t>(data.size()), signature.data()), SM_OK);
  data[2999] ^= 1;
  EXPECT_EQ(SM_Verify(handle_, kBasicKey0, data.data(), static_cast<uint32_t>(data.size()), signature.data()),
            SM_E_VERIFY);

  // Signing needs the login: the token's refusal comes back unchanged and
  // the signature stays as it was.
  Block untouched;
  untouched.fill(0x5A);
  const std::uint16_t refused =
      SM_Signature(handle_, kBasicKey0, data.data(), static_cast<uint32_t>(data.size()), untouched.data());
  EXPECT_NE(refused, SM_OK);
  EXPECT_EQ(refused, 0x8269) << "the soft token's 'login needed'";
  EXPECT_EQ(untouched[0], 0x5A);
  SM_CloseSecModule(signer);
}

}  // namespace
