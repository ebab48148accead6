// The RSA public-key blob and the certificate codec, on the static
// component: the conversion from an OpenSSL key, and the codec's own
// status codes, which no export shows.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <cstring>
#include <memory>

#include "pki/certificate_codec.h"
#include "pki/certificate_services.h"
#include "pki/rsa_blob.h"
#include "test_files.h"

namespace {

using sm::pki::CodecStatus;
using sm::pki::EvpPkeyPtr;
using sm::pki::X509Ptr;

// Lets BnPtr release a BIGNUM on every path, including the early return in RsaPublicKey.
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// A public RSA key with a random odd modulus of exactly `bits` bits and the
// public exponent `e`; the modulus is returned through `n`.
EvpPkeyPtr RsaPublicKey(int bits, unsigned long e, BnPtr& n) {
  // Releases the modulus of an earlier call, so a test may pass the same `n` for several keys.
  n.reset(BN_new());
  BnPtr exponent(BN_new());
  // Forcing the top bit makes the length exact: 1000 bits asked for never turn out as 999. The
  // modulus is not built from known primes, so the key serves only for reading its public numbers.
  if (!n || !exponent || BN_rand(n.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD) != 1 ||
      BN_set_word(exponent.get(), e) != 1) {
    return nullptr;
  }
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, exponent.get());
  // The builder only refers to the pushed numbers until this call copies them into `params`; `n`
  // and `exponent` must live until then.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (context == nullptr || EVP_PKEY_fromdata_init(context) != 1 ||
      EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    // No early return here, so the three frees below run after success and failure alike; they
    // accept null pointers.
    key = nullptr;
  }
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(builder);
  return EvpPkeyPtr(key);
}

// A field of `width` bytes holding `value` right-aligned, as a reader of the
// blob expects it.
std::vector<std::uint8_t> RightAligned(const BIGNUM* value, std::size_t width) {
  // BN_bn2bin writes no leading zeros, so the start is moved: 65537 has 3 bytes and begins at 128
  // - 3 = 125 in a 128-byte field. `value` must not need more than `width` bytes, or the write
  // would begin before the field.
  std::vector<std::uint8_t> field(width, 0);
  const int bytes = BN_num_bytes(value);
  BN_bn2bin(value, field.data() + width - static_cast<std::size_t>(bytes));
  return field;
}

TEST(PublicKeyBlobFromRsa, WritesBitsModulusAndExponentRightAligned) {
  struct Case {
    int bits;
    unsigned long exponent;
  };
  // Together these cover a full modulus field, 3 and 64 bytes of padding (1000 and 512 bits), and
  // an exponent of one byte.
  for (const Case c : {Case{1024, 65537}, Case{1000, 65537}, Case{1024, 3}, Case{512, 65537}}) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, e=" << c.exponent);
    BnPtr n;
    const EvpPkeyPtr key = RsaPublicKey(c.bits, c.exponent, n);
    ASSERT_TRUE(key);
    std::array<std::uint8_t, 260> blob;
    // The filler shows up wherever the conversion fails to write a padding byte as zero.
    blob.fill(0xA5);
    ASSERT_TRUE(sm::pki::PublicKeyBlobFromRsa(key.get(), blob));

    const std::uint32_t bits = static_cast<std::uint32_t>(c.bits);
    // The count is stored low byte first: 1000 is 0x03E8 and gives E8 03 00 00.
    EXPECT_EQ(blob[0], bits & 0xFF);
    EXPECT_EQ(blob[1], bits >> 8 & 0xFF);
    EXPECT_EQ(blob[2], 0);
    EXPECT_EQ(blob[3], 0);
    EXPECT_EQ(std::vector<std::uint8_t>(blob.begin() + 4, blob.begin() + 132), RightAligned(n.get(), 128));
    // The modulus starts exactly ceil(bits / 8) bytes before its field ends.
    EXPECT_NE(blob[4 + 128 - (static_cast<std::size_t>(c.bits) + 7) / 8], 0);
    BnPtr e(BN_new());
    BN_set_word(e.get(), c.exponent);
    EXPECT_EQ(std::vector<std::uint8_t>(blob.begin() + 132, blob.end()), RightAligned(e.get(), 128));
  }
}

TEST(PublicKeyBlobFromRsa, Exponent65537EndsTheBlobWith010001) {
  BnPtr n;
  const EvpPkeyPtr key = RsaPublicKey(1024, 65537, n);
  ASSERT_TRUE(key);
  std::array<std::uint8_t, 260> blob;
  ASSERT_TRUE(sm::pki::PublicKeyBlobFromRsa(key.get(), blob));
  std::array<std::uint8_t, 128> modulus{};
  // 1024 bits fill all 128 bytes, so index 0 of `modulus` corresponds to byte 4 of the blob
  // without padding.
  ASSERT_EQ(BN_bn2bin(n.get(), modulus.data()), 128);
  EXPECT_EQ(blob[4], modulus[0]) << "the top byte of the modulus";
  EXPECT_NE(blob[4], 0);
  // The exponent field starts at 132; 65537 takes its last 3 bytes, which leaves the 125 bytes
  // from 132 to 256 as zeros.
  for (std::size_t i = 132; i < 257; ++i) ASSERT_EQ(blob[i], 0) << "byte " << i;
  EXPECT_EQ(blob[257], 0x01);
  EXPECT_EQ(blob[258], 0x00);
  EXPECT_EQ(blob[259], 0x01);
}

TEST(PublicKeyBlobFromRsa, RefusesWhatDoesNotFit) {
  BnPtr n;
  std::array<std::uint8_t, 260> blob;
  {
    // One bit above the limit: 1025 bits need 129 bytes, one more than the modulus field has.
    SCOPED_TRACE("a modulus of 1025 bits");
    const EvpPkeyPtr key = RsaPublicKey(1025, 65537, n);
    ASSERT_TRUE(key);
    EXPECT_FALSE(sm::pki::PublicKeyBlobFromRsa(key.get(), blob));
  }
  {
    // OpenSSL builds this key without complaint, so the refusal has to come from the conversion
    // itself.
    SCOPED_TRACE("a public exponent of zero");
    const EvpPkeyPtr key = RsaPublicKey(1024, 0, n);
    ASSERT_TRUE(key);
    EXPECT_FALSE(sm::pki::PublicKeyBlobFromRsa(key.get(), blob));
  }
  {
    SCOPED_TRACE("an EC key");
    const EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ASSERT_TRUE(key);
    EXPECT_FALSE(sm::pki::PublicKeyBlobFromRsa(key.get(), blob));
  }
  EXPECT_FALSE(sm::pki::PublicKeyBlobFromRsa(nullptr, blob));
}

TEST(CertificateCodec, AcceptsOnlyTheStrictText) {
  const std::string pem = sm::test::ReadTestFile("rsa1024.pem");
  const std::string publicKey = sm::test::ReadTestFile("rsa1024-public.pem");
  ASSERT_FALSE(pem.empty());
  for (const sm::test::PemVariant& v : sm::test::PemVariants(pem, publicKey)) {
    SCOPED_TRACE(v.what);
    X509Ptr certificate;
    EXPECT_EQ(static_cast<int>(sm::pki::CertificateFromPem(v.text, certificate)), v.codecStatus);
    // The result is set exactly when the status is 0, so a caller may rely on either one.
    EXPECT_EQ(certificate != nullptr, v.codecStatus == 0);
  }
}

TEST(CertificateCodec, DecodesTheBodyToTheCertificatesDer) {
  const std::string pem = sm::test::ReadTestFile("rsa1024.pem");
  sm::pki::DerBytes der;
  // Runs the two halves of CertificateFromPem's work separately, text to DER and DER to
  // certificate, so that the DER in between can be compared.
  ASSERT_EQ(sm::pki::DecodePem(pem, "CERTIFICATE", der), CodecStatus::kOk);
  X509Ptr certificate;
  ASSERT_EQ(sm::pki::CertificateFromDer(der.data.get(), der.length, certificate), CodecStatus::kOk);
  // Re-encoding the parsed certificate gives back exactly the decoded bytes.
  unsigned char* encoded = nullptr;
  // With a null `encoded`, i2d_X509 allocates the output itself, and it has to be released with
  // OPENSSL_free.
  const int length = i2d_X509(certificate.get(), &encoded);
  ASSERT_GT(length, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(encoded, encoded + length),
            std::vector<std::uint8_t>(der.data.get(), der.data.get() + der.length));
  OPENSSL_free(encoded);
}

TEST(CertificateCodec, OtherLabelsAndAFailedParseLeaveTheResultAlone) {
  const std::string pem = sm::test::ReadTestFile("rsa1024-public.pem");
  sm::pki::DerBytes der;
  EXPECT_EQ(sm::pki::DecodePem(pem, "PUBLIC KEY", der), CodecStatus::kOk);
  EXPECT_GT(der.length, 0u);
  sm::pki::DerBytes untouched;
  // The same text was accepted above under its own label, so the framing error is due to the label
  // alone.
  EXPECT_EQ(sm::pki::DecodePem(pem, "CERTIFICATE", untouched), CodecStatus::kFraming);
  EXPECT_EQ(untouched.data, nullptr);

  // Starts with a certificate already in place, to show that a failed parse neither clears nor
  // replaces it.
  X509Ptr previous(X509_new());
  X509* const before = previous.get();
  // `der` holds a decoded public key: intact data that is not a certificate, so the parse is what
  // fails.
  EXPECT_EQ(sm::pki::CertificateFromDer(der.data.get(), der.length, previous), CodecStatus::kNotCertificate);
  EXPECT_EQ(previous.get(), before);
}

TEST(PublicKeyBlobFromPem, ConvertsOnlyRsaKeysUpTo1024Bits) {
  struct Case {
    const char* file;
    bool converts;
  };
  for (const Case c : {Case{"rsa1024.pem", true}, Case{"rsa1000.pem", true}, Case{"rsa2048.pem", false},
                       Case{"ec.pem", false}, Case{"dsa.pem", false}}) {
    SCOPED_TRACE(c.file);
    std::array<std::uint8_t, 260> blob;
    // Covers the whole way from text to blob; a certificate that parses still fails when its key
    // is not RSA or is too long.
    EXPECT_EQ(sm::pki::PublicKeyBlobFromPem(sm::test::ReadTestFile(c.file), blob), c.converts);
  }
}

}  // namespace
