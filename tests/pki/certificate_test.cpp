// SM_GetCert against the scripted device; SM_ExtractPublicKey and
// SM_VerifyCert on certificates made by the openssl tool.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/token_fixture.h"
#include "test_files.h"

namespace {

using sm::test::Frame;
using sm::test::ReadTestFile;
using sm::test::Reply;
using sm::test::Request;
using sm::test::kChannel;
using sm::test::Word;

using CertificateBuffer = std::array<char, 2048>;
using Blob = std::array<std::uint8_t, 260>;

// Holds `text` in a zero-filled buffer with a NUL behind it. The length check does not end the
// test, so the copy is also capped at 2047 bytes; a longer text is cut there instead of running
// past the array, and byte 2047 stays zero.
CertificateBuffer BufferWith(const std::string& text) {
  CertificateBuffer buffer{};
  EXPECT_LT(text.size(), buffer.size());
  std::memcpy(buffer.data(), text.data(), std::min(text.size(), buffer.size() - 1));
  return buffer;
}

// With the seeds used here (0 to 3) the values run from 1 to 254, so no byte is zero and the data
// can be told from zero fill. The period of 251 does not divide 256, so data shifted by 256 bytes
// does not match itself.
std::vector<std::uint8_t> Pattern(std::size_t length, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + 1 + i % 251);
  return bytes;
}

class CertificateTest : public sm::test::TokenTest {};

// Writes `x` as PEM into a memory BIO. The pointer from BIO_get_mem_data belongs to the BIO, so
// the text is copied into the string before `bio` is released. Any failure gives an empty string.
std::string Pem(X509* x) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), x) != 1) return {};
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// A certificate, signed with a fresh RSA key, whose SubjectPublicKeyInfo
// names the algorithm `oid` and carries `keyBits` as its key: a well-formed
// certificate whose key OpenSSL may not be able to take. With no `oid` it
// keeps the signer's key and is self-signed. Empty on failure.
std::string CertificateWithKey(const char* oid, const std::vector<std::uint8_t>& keyBits) {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> signer(EVP_RSA_gen(1024), EVP_PKEY_free);
  const std::unique_ptr<X509, decltype(&X509_free)> x509(X509_new(), X509_free);
  if (!signer || !x509) return {};
  X509* x = x509.get();
  // The name is a part of `x`, not a copy: the entry added below changes the certificate directly,
  // and the pointer must not be freed.
  X509_NAME* name = X509_get_subject_name(x);
  const auto* cn = reinterpret_cast<const unsigned char*>("odd issuer");
  // The order inside the condition matters: the CN has to be in `name` before X509_set_issuer_name
  // copies it, or the issuer would be empty. The validity runs from now for 86400 seconds, one
  // day.
  if (X509_set_version(x, X509_VERSION_3) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(x), 1) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(x), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(x), 86400) == nullptr ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) != 1 ||
      X509_set_issuer_name(x, name) != 1 || X509_set_pubkey(x, signer.get()) != 1) {
    return {};
  }
  // X509_sign returns the length of the signature, so success is any value above zero and not
  // exactly 1.
  if (oid == nullptr) return X509_sign(x, signer.get(), EVP_sha256()) > 0 ? Pem(x) : std::string();
  // Replaces the key's algorithm and bits (ownership passes on success).
  ASN1_OBJECT* algorithm = OBJ_txt2obj(oid, 1);
  // The bits come from OPENSSL_malloc because the certificate takes them over and later releases
  // them with OpenSSL's own free; the memory of `keyBits` could not be handed over.
  auto* bits = static_cast<unsigned char*>(OPENSSL_malloc(keyBits.size()));
  if (algorithm == nullptr || bits == nullptr) {
    // Either pointer may be null here; both free functions accept that, so whichever allocation
    // succeeded is released.
    ASN1_OBJECT_free(algorithm);
    OPENSSL_free(bits);
    return {};
  }
  std::memcpy(bits, keyBits.data(), keyBits.size());
  if (X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(x), algorithm, V_ASN1_NULL, nullptr, bits,
                             static_cast<int>(keyBits.size())) != 1) {
    // A failed call has not taken the two objects, so they are still ours to free. After a
    // success, freeing them would be a double free.
    ASN1_OBJECT_free(algorithm);
    OPENSSL_free(bits);
    return {};
  }
  // Signs only after the key was replaced, because the signature covers the key field. The
  // signer's key is then no longer in the certificate, so the result cannot be verified with its
  // own key.
  return X509_sign(x, signer.get(), EVP_sha256()) > 0 ? Pem(x) : std::string();
}

// ---- SM_GetCert ---------------------------------------------------------------

TEST_F(CertificateTest, GetCertSendsTheSlotAndFillsTheBufferWithZeroBehind) {
  for (const std::uint32_t slot : {0u, 1u, 2u}) {
    SCOPED_TRACE(testing::Message() << "slot " << slot);
    // Starts a new count of requests for each slot, so that OnlyExchange below sees this slot's
    // exchange alone.
    Mark();
    // The slot is the seed, so each round has different bytes and an answer left from the round
    // before would not compare equal.
    const std::vector<std::uint8_t> certificate = Pattern(1000, static_cast<std::uint8_t>(slot));
    device_.Push(Reply::Ok(Frame(0, 1000, certificate)));
    CertificateBuffer buffer;
    // A filler other than zero proves that the 1048 zero bytes behind the certificate (2048 -
    // 1000) are written by the call.
    buffer.fill('#');
    ASSERT_EQ(SM_GetCert(handle_, slot, buffer.data()), SM_OK);
    EXPECT_EQ(std::memcmp(buffer.data(), certificate.data(), 1000), 0);
    EXPECT_EQ(std::vector<char>(buffer.begin() + 1000, buffer.end()), std::vector<char>(1048, 0));

    const Request request = OnlyExchange();
    // The request is three 16-bit words: command code, channel and slot. The 2048 bytes asked for
    // are a 4-byte header, status and length, plus up to 2044 bytes of certificate.
    ASSERT_EQ(request.input.size(), 6u);
    EXPECT_EQ(request.outLength, 2048u);
    EXPECT_EQ(Word(request.input, 0), 43);
    EXPECT_EQ(Word(request.input, 2), kChannel);
    EXPECT_EQ(Word(request.input, 4), slot);
  }
}

TEST_F(CertificateTest, GetCertTakesUpTo2044Bytes) {
  const std::vector<std::uint8_t> certificate = Pattern(2044, 3);
  device_.Push(Reply::Ok(Frame(0, 2044, certificate)));
  CertificateBuffer buffer;
  buffer.fill('#');
  ASSERT_EQ(SM_GetCert(handle_, 0, buffer.data()), SM_OK);
  EXPECT_EQ(std::memcmp(buffer.data(), certificate.data(), 2044), 0);
  // Even the longest certificate leaves 2048 - 2044 = 4 zero bytes, so the buffer still ends in a
  // NUL for a reader that takes it as text.
  EXPECT_EQ(std::vector<char>(buffer.begin() + 2044, buffer.end()), std::vector<char>(4, 0));
}

TEST_F(CertificateTest, GetCertRefusesSlotsAbove2WithoutSending) {
  // The slot travels as a 16-bit word. 0x10000 would become slot 0 if it were cut to 16 bits
  // before the range check, so the full 32-bit value has to be compared.
  for (const std::uint32_t slot : {3u, 0xFFFFu, 0x10000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(testing::Message() << "slot " << slot);
    CertificateBuffer buffer;
    buffer.fill('#');
    EXPECT_EQ(SM_GetCert(handle_, slot, buffer.data()), SM_E_CERT_SLOT);
    EXPECT_EQ(buffer[0], '#');
  }
  EXPECT_TRUE(Requests().empty());
}

TEST_F(CertificateTest, GetCertFailuresLeaveTheBufferAlone) {
  struct Case {
    const char* what;
    Reply reply;
    std::uint16_t expected;
  };
  // The lengths refused are 0, 2045 (one above the maximum) and 0xFFFF. A nonzero status is
  // returned as it came, even with a valid length and data behind it, and it takes precedence over
  // a length word of 0. 0xFFFF contains all bits of 0xC063 and still comes back as 0xFFFF.
  const Case cases[] = {
      {"length word 0", Reply::Ok(Frame(0, 0)), SM_E_RESPONSE_LENGTH},
      {"length word 2045", Reply::Ok(Frame(0, 2045, Pattern(2044, 1))), SM_E_RESPONSE_LENGTH},
      {"length word 0xFFFF", Reply::Ok(Frame(0, 0xFFFF, Pattern(2044, 1))), SM_E_RESPONSE_LENGTH},
      {"token status", Reply::Ok(Frame(0x6A82, 100, Pattern(100, 1))), 0x6A82},
      {"a status matching 0xC063 is not mapped", Reply::Ok(Frame(0xFFFF, 0)), 0xFFFF},
      {"transfer fault", Reply::Error(sm::test::kErrorIo), SM_E_EXCHANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device_.Push(c.reply);
    CertificateBuffer buffer;
    buffer.fill('#');
    EXPECT_EQ(SM_GetCert(handle_, 1, buffer.data()), c.expected);
    CertificateBuffer untouched;
    untouched.fill('#');
    EXPECT_EQ(buffer, untouched);
  }
}

TEST_F(CertificateTest, GetCertNeverHandsOnBytesTheReplyDidNotBring) {
  // A full answer first, then one whose length word claims more than it
  // carries: it is refused, and nothing of the earlier answer is handed on.
  device_.Push(Reply::Ok(Frame(0, 2044, std::vector<std::uint8_t>(2044, 0xAB))));
  CertificateBuffer buffer;
  ASSERT_EQ(SM_GetCert(handle_, 0, buffer.data()), SM_OK);
  CertificateBuffer second{};
  // The length word 1000 lies within the permitted range, so only a comparison with the 10 bytes
  // received can refuse this answer.
  device_.Push(Reply::Ok(Frame(0, 1000, Pattern(10, 0))));
  EXPECT_EQ(SM_GetCert(handle_, 0, second.data()), SM_E_RESPONSE_LENGTH);
  EXPECT_EQ(std::vector<char>(second.begin(), second.end()), std::vector<char>(2048, 0)) << "output untouched";
}

TEST_F(CertificateTest, ACertificateFromTheTokenGoesToExtractPublicKeyUnchanged) {
  const std::string pem = ReadTestFile("rsa1024.pem");
  device_.Push(Reply::Ok(Frame(0, static_cast<std::uint16_t>(pem.size()),
                               std::vector<std::uint8_t>(pem.begin(), pem.end()))));
  // Left uninitialised: the NUL that ends the text for SM_ExtractPublicKey has to come from the
  // zeros SM_GetCert writes behind the certificate.
  CertificateBuffer buffer;
  ASSERT_EQ(SM_GetCert(handle_, 2, buffer.data()), SM_OK);
  Blob blob{};
  ASSERT_EQ(SM_ExtractPublicKey(handle_, buffer.data(), reinterpret_cast<RsaPublicKeyBlob*>(blob.data())), SM_OK);
  // The blob starts with the bit count, low byte first: 1024 is 0x0400, so byte 1 is 0x04.
  EXPECT_EQ(blob[1], 0x04);
}

// ---- SM_ExtractPublicKey ----------------------------------------------------------

TEST_F(CertificateTest, ExtractPublicKeyGivesBitsModulusAndExponent) {
  struct Case {
    const char* name;
    std::uint32_t bits;
  };
  // 1000 bits is the case with padding: the modulus has (1000 + 7) / 8 = 125 bytes and leaves
  // three bytes of its 128-byte field to be zeroed.
  for (const Case c : {Case{"rsa1024", 1024}, Case{"rsa1000", 1000}}) {
    SCOPED_TRACE(c.name);
    const CertificateBuffer buffer = BufferWith(ReadTestFile(std::string(c.name) + ".pem"));
    const std::vector<std::uint8_t> modulus = sm::test::HexBytes(ReadTestFile(std::string(c.name) + ".modulus"));
    ASSERT_EQ(modulus.size(), (c.bits + 7) / 8);
    Blob blob;
    blob.fill(0xEE);
    ASSERT_EQ(SM_ExtractPublicKey(handle_, buffer.data(), reinterpret_cast<RsaPublicKeyBlob*>(blob.data())), SM_OK);

    // Expected layout: bytes 0 to 3 the bit count, 4 to 131 the modulus, 132 to 259 the exponent,
    // both numbers with the high byte first and right-aligned. For 1000 bits the count is E8 03
    // and the modulus starts at 132 - 125 = 7; for 1024 bits it starts at 4. The last three bytes
    // are the exponent 65537.
    Blob expected{};
    expected[0] = static_cast<std::uint8_t>(c.bits);
    expected[1] = static_cast<std::uint8_t>(c.bits >> 8);
    std::copy(modulus.begin(), modulus.end(), expected.begin() + 132 - static_cast<std::ptrdiff_t>(modulus.size()));
    expected[257] = 0x01;
    expected[258] = 0x00;
    expected[259] = 0x01;
    EXPECT_EQ(blob, expected);
  }
}

TEST_F(CertificateTest, ExtractPublicKeyRefusesWhatIsNotASmallRsaCertificate) {
  struct Case {
    std::string what;
    std::string text;
  };
  std::vector<Case> cases = {
      {"a 2048-bit RSA key", ReadTestFile("rsa2048.pem")},
      {"an EC key", ReadTestFile("ec.pem")},
      {"a DSA key", ReadTestFile("dsa.pem")},
      {"an empty text", ""},
  };
  for (sm::test::PemVariant& v : sm::test::PemVariants(ReadTestFile("rsa1024.pem"), ReadTestFile("rsa1024-public.pem"))) {
    // The export reads the text up to its NUL, so a variant with one in it
    // is a different text here; those that the codec accepts are not refused.
    if (v.codecStatus != 0 && v.text.find('\0') == std::string::npos) cases.push_back({v.what, v.text});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CertificateBuffer buffer = BufferWith(c.text);
    Blob blob;
    blob.fill(0xEE);
    // Every refusal gives the same status, whatever the cause, and leaves all 260 bytes of the
    // blob as they were.
    EXPECT_EQ(SM_ExtractPublicKey(handle_, buffer.data(), reinterpret_cast<RsaPublicKeyBlob*>(blob.data())),
              SM_E_NO_PUBLIC_KEY);
    Blob untouched;
    untouched.fill(0xEE);
    EXPECT_EQ(blob, untouched);
  }
}

TEST_F(CertificateTest, ExtractPublicKeyReadsOnly2048BytesAndNeedsANul) {
  const std::string pem = ReadTestFile("rsa1024.pem");
  ASSERT_LT(pem.size(), 2048u);
  // The certificate followed by line feeds up to the very last byte: the
  // text has no end inside the buffer, and nothing behind it is read (the
  // buffer is exactly 2048 bytes of a heap block for the sanitizers).
  std::unique_ptr<char[]> buffer(new char[2048]);
  // Line feeds first, then the certificate over them; the other way round the fill would wipe out
  // the certificate.
  std::memset(buffer.get(), '\n', 2048);
  std::memcpy(buffer.get(), pem.data(), pem.size());
  Blob blob{};
  EXPECT_EQ(SM_ExtractPublicKey(handle_, buffer.get(), reinterpret_cast<RsaPublicKeyBlob*>(blob.data())),
            SM_E_NO_PUBLIC_KEY);
  // The same certificate ended by a NUL at the last byte of the buffer: the
  // text is then the certificate plus line feeds, which the codec refuses.
  buffer[2047] = '\0';
  EXPECT_EQ(SM_ExtractPublicKey(handle_, buffer.get(), reinterpret_cast<RsaPublicKeyBlob*>(blob.data())),
            SM_E_NO_PUBLIC_KEY);
  // With the NUL directly behind the certificate the same buffer is accepted, so the two refusals
  // above were due to how the text ended and not to the certificate.
  buffer[pem.size()] = '\0';
  EXPECT_EQ(SM_ExtractPublicKey(handle_, buffer.get(), reinterpret_cast<RsaPublicKeyBlob*>(blob.data())), SM_OK);
  EXPECT_EQ(SM_ExtractPublicKey(handle_, nullptr, reinterpret_cast<RsaPublicKeyBlob*>(blob.data())),
            SM_E_NO_PUBLIC_KEY);
}

// ---- SM_VerifyCert ----------------------------------------------------------------

TEST_F(CertificateTest, VerifyCertChecksTheSignatureWithTheIssuersKey) {
  struct Case {
    const char* certificate;
    const char* issuer;
    std::uint16_t expected;
  };
  // The first four pairs are self-signed certificates that serve as their own issuer. The 2048-bit
  // RSA key and the EC key are accepted here although SM_ExtractPublicKey refuses them: the limits
  // of the blob do not apply to verification.
  const Case cases[] = {
      {"rsa1024.pem", "rsa1024.pem", SM_OK},
      {"rsa1000.pem", "rsa1000.pem", SM_OK},
      {"rsa2048.pem", "rsa2048.pem", SM_OK},
      {"ec.pem", "ec.pem", SM_OK},
      {"leaf-md5.pem", "ca.pem", SM_OK},
      {"leaf-sha1.pem", "ca.pem", SM_OK},
      {"leaf-sha256.pem", "ca.pem", SM_OK},
      {"leaf-sha256.pem", "rsa1024.pem", SM_E_VERIFY},  // a wrong issuer
      {"leaf-md5.pem", "leaf-md5.pem", SM_E_VERIFY},    // not self-signed
      {"ca.pem", "leaf-sha256.pem", SM_E_VERIFY},       // swapped
      {"rsa1024.pem", "ec.pem", SM_E_VERIFY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.certificate << " issued by " << c.issuer);
    const std::string certificate = ReadTestFile(c.certificate);
    const std::string issuer = ReadTestFile(c.issuer);
    EXPECT_EQ(SM_VerifyCert(handle_, certificate.c_str(), issuer.c_str()), c.expected);
  }
  EXPECT_TRUE(Requests().empty()) << "nothing goes to the token";
}

// An issuer certificate that parses but whose key OpenSSL cannot load gives
// 34, not a failed verification.
TEST_F(CertificateTest, VerifyCertGives34ForAnIssuerKeyOpenSslCannotTake) {
  struct Case {
    const char* what;
    const char* oid;
    std::vector<std::uint8_t> keyBits;
  };
  const Case cases[] = {
      {"an algorithm OpenSSL does not know", "1.3.6.1.4.1.55555.1.1", {0x30, 0x03, 0x02, 0x01, 0x05}},
      {"rsaEncryption with bits that are no RSA key", "1.2.840.113549.1.1.1", {0x04, 0x02, 0xAB, 0xCD}},
  };
  const std::string leaf = ReadTestFile("leaf-sha256.pem");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string issuer = CertificateWithKey(c.oid, c.keyBits);
    // Stops when the construction failed, because an empty text would test the refusal of
    // unreadable text instead of an unusable key.
    ASSERT_FALSE(issuer.empty());
    EXPECT_EQ(SM_VerifyCert(handle_, leaf.c_str(), issuer.c_str()), SM_E_NO_PUBLIC_KEY);
    // The certificate itself is readable here as well, so the unusable issuer key decides the
    // status before any signature result can.
    EXPECT_EQ(SM_VerifyCert(handle_, issuer.c_str(), issuer.c_str()), SM_E_NO_PUBLIC_KEY);
  }
  // The same construction with the signer's key left in place verifies.
  const std::string ordinary = CertificateWithKey(nullptr, {});
  // Control case: it shows that the two results above come from the replaced key and not from the
  // way the certificate is built.
  ASSERT_FALSE(ordinary.empty());
  EXPECT_EQ(SM_VerifyCert(handle_, ordinary.c_str(), ordinary.c_str()), SM_OK);
}

TEST_F(CertificateTest, VerifyCertRefusesTextsTheCodecDoesNotAccept) {
  const std::string leaf = ReadTestFile("leaf-sha256.pem");
  const std::string ca = ReadTestFile("ca.pem");
  for (const sm::test::PemVariant& v : sm::test::PemVariants(leaf, ReadTestFile("rsa1024-public.pem"))) {
    // The export gets a C string and would see such a variant only up to its NUL, so the codec
    // status recorded for the full text would not apply.
    if (v.text.find('\0') != std::string::npos) continue;
    SCOPED_TRACE(v.what);
    // A variant the codec accepts is still the same leaf, so it must verify against the CA and not
    // merely parse.
    const std::uint16_t expected = v.codecStatus == 0 ? SM_OK : SM_E_VERIFY;
    EXPECT_EQ(SM_VerifyCert(handle_, v.text.c_str(), ca.c_str()), expected) << "as the certificate";
  }
  for (const sm::test::PemVariant& v : sm::test::PemVariants(ca, ReadTestFile("rsa1024-public.pem"))) {
    if (v.text.find('\0') != std::string::npos) continue;
    SCOPED_TRACE(v.what);
    // An issuer text that does not parse gives SM_E_VERIFY, unlike an issuer that parses but has
    // an unusable key, which gives SM_E_NO_PUBLIC_KEY.
    const std::uint16_t expected = v.codecStatus == 0 ? SM_OK : SM_E_VERIFY;
    EXPECT_EQ(SM_VerifyCert(handle_, leaf.c_str(), v.text.c_str()), expected) << "as the issuer";
  }
  EXPECT_EQ(SM_VerifyCert(handle_, nullptr, ca.c_str()), SM_E_VERIFY);
  EXPECT_EQ(SM_VerifyCert(handle_, leaf.c_str(), nullptr), SM_E_VERIFY);
}

TEST_F(CertificateTest, HostSideServicesNeedAnOpenModule) {
  const std::uint32_t notOpen = NotOpenModule();
  // The certificate is one that succeeds with an open module, so the handle is the only reason for
  // the refusals below.
  const std::string pem = ReadTestFile("rsa1024.pem");
  const CertificateBuffer buffer = BufferWith(pem);
  for (const std::uint32_t handle : {0u, notOpen}) {
    SCOPED_TRACE(testing::Message() << "handle " << handle);
    Blob blob;
    blob.fill(0xEE);
    EXPECT_EQ(SM_ExtractPublicKey(handle, buffer.data(), reinterpret_cast<RsaPublicKeyBlob*>(blob.data())),
              SM_E_NOT_OPEN);
    EXPECT_EQ(blob[0], 0xEE);
    EXPECT_EQ(SM_VerifyCert(handle, pem.c_str(), pem.c_str()), SM_E_NOT_OPEN);
    CertificateBuffer out{};
    EXPECT_EQ(SM_GetCert(handle, 0, out.data()), SM_E_NOT_OPEN);
  }
  EXPECT_TRUE(Requests().empty());
}

}  // namespace
