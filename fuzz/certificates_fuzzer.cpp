// Certificate text from applications: SM_ExtractPublicKey and SM_VerifyCert
// on PEM text taken from the input. Both run on the host; the module they
// are called on is opened once against an in-process device.
//
// Input: the first byte picks the call, the rest is the text.
//   0  SM_ExtractPublicKey(text)         the text in a 2048-byte buffer
//   1  SM_VerifyCert(text, issuer)       issuer: a valid CA certificate
//   2  SM_VerifyCert(leaf, text)         leaf: a valid certificate of that CA
//   3  SM_VerifyCert(a, b)               the text split at its first NUL
// Checked besides the sanitizers: the result is one the calls may give, the
// public key is written only on success, and the library agrees with
// OpenSSL's own verdict, computed here apart from the library's codec:
//   * a success is one OpenSSL gives too: PEM_read_bio_X509 reads every text
//     the call accepted, X509_verify accepts the signature under the issuer's
//     key, and an extracted key holds the bits, modulus and exponent that
//     EVP_PKEY_get_bn_param reads from the certificate;
//   * a canonical text (exactly what PEM_write_bio_X509 writes for the
//     certificate OpenSSL read) is accepted: its RSA key of at most 1024 bits
//     is extracted, and a signature OpenSSL accepts is verified.
// Any disagreement aborts.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "secmodule/secmodule.h"
#include "support/scripted_device.h"
#include "support/temp_device_dir.h"

namespace {

constexpr std::size_t kCertificateBuffer = 2048;

struct Fixture {
  sm::test::TempDeviceDir dir;
  std::unique_ptr<sm::test::ScriptedDevice> device;
  std::uint32_t handle = 0;
  std::string issuer;
  std::string leaf;
};
Fixture* fixture = nullptr;

[[noreturn]] void Fault(const char* what, unsigned value) {
  std::fprintf(stderr, "certificates: %s (%u)\n", what, value);
  std::abort();
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
using X509Owned = std::unique_ptr<X509, X509Free>;
using BnOwned = std::unique_ptr<BIGNUM, BnFree>;

// OpenSSL's own reading of a text, and whether the text is exactly the PEM
// that OpenSSL writes for what it read.
struct Reading {
  X509Owned cert;
  bool canonical = false;
};

std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return text;
}

Reading Read(const std::string& text) {
  Reading r;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  r.cert.reset(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  r.canonical = r.cert && Pem(r.cert.get()) == text;
  ERR_clear_error();
  return r;
}

BnOwned Param(const EVP_PKEY* key, const char* name) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &n) != 1) return nullptr;
  return BnOwned(n);
}

// The key OpenSSL reads from the certificate as the library's blob, or
// nothing when it is not an RSA key that fits the blob's 1024-bit fields.
std::optional<std::vector<std::uint8_t>> ExpectedBlob(X509* cert) {
  const EVP_PKEY* key = X509_get0_pubkey(cert);
  ERR_clear_error();
  if (key == nullptr) return std::nullopt;
  const int type = EVP_PKEY_get_base_id(key);
  if (type != EVP_PKEY_RSA && type != EVP_PKEY_RSA_PSS) return std::nullopt;
  const BnOwned n = Param(key, OSSL_PKEY_PARAM_RSA_N), e = Param(key, OSSL_PKEY_PARAM_RSA_E);
  if (!n || !e || BN_num_bytes(n.get()) > 128 || BN_num_bytes(e.get()) > 128) return std::nullopt;
  std::vector<std::uint8_t> blob(sizeof(RsaPublicKeyBlob));
  const auto bits = static_cast<std::uint32_t>(BN_num_bits(n.get()));
  for (int i = 0; i < 4; ++i) blob[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  BN_bn2binpad(n.get(), blob.data() + 4, 128);
  BN_bn2binpad(e.get(), blob.data() + 4 + 128, 128);
  return blob;
}

// OpenSSL's verdict on `subject` signed under `issuer`'s key: 1 yes, 0 no,
// -1 when the issuer has no key OpenSSL can use.
int OpenSslVerifies(X509* subject, X509* issuer) {
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  const int verdict = key == nullptr ? -1 : X509_verify(subject, key) >= 1 ? 1 : 0;
  ERR_clear_error();
  return verdict;
}

void CheckExtract(const std::string& text, std::uint16_t status, const RsaPublicKeyBlob& key) {
  const Reading r = Read(text);
  const std::optional<std::vector<std::uint8_t>> expected =
      r.cert ? ExpectedBlob(r.cert.get()) : std::nullopt;
  if (status == 0) {
    if (!r.cert) Fault("SM_ExtractPublicKey accepted a text OpenSSL does not read", 0);
    if (!expected) Fault("SM_ExtractPublicKey gave a key OpenSSL does not find", 0);
    if (std::memcmp(expected->data(), &key, expected->size()) != 0) {
      Fault("SM_ExtractPublicKey's key differs from OpenSSL's", key.bits);
    }
  } else if (status == SM_E_NO_PUBLIC_KEY && r.canonical && expected) {
    Fault("SM_ExtractPublicKey refused a canonical certificate with an RSA key", status);
  }
}

void CheckVerify(const std::string& subjectText, const std::string& issuerText, std::uint16_t status) {
  const Reading subject = Read(subjectText), issuer = Read(issuerText);
  if (status == 0) {
    if (!subject.cert || !issuer.cert) Fault("SM_VerifyCert accepted a text OpenSSL does not read", 0);
    if (OpenSslVerifies(subject.cert.get(), issuer.cert.get()) != 1) {
      Fault("SM_VerifyCert accepted a signature OpenSSL refuses", 0);
    }
  } else if (subject.canonical && issuer.canonical) {
    const int verdict = OpenSslVerifies(subject.cert.get(), issuer.cert.get());
    if (verdict == 1) Fault("SM_VerifyCert refused a signature OpenSSL accepts", status);
    if (verdict == 0 && status != SM_E_VERIFY) Fault("SM_VerifyCert: wrong status for a bad signature", status);
  }
}

X509* MakeCertificate(EVP_PKEY* subject, EVP_PKEY* issuerKey, X509* issuerCert, const char* name, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_set_pubkey(cert, subject);
  X509_NAME* subjectName = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subjectName, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1,
                             0);
  X509_set_issuer_name(cert, issuerCert != nullptr ? X509_get_subject_name(issuerCert) : subjectName);
  X509_sign(cert, issuerKey, EVP_sha256());
  return cert;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture = new Fixture;
  fixture->device = std::make_unique<sm::test::ScriptedDevice>(fixture->dir.path());
  fixture->device->SetDefaultExchangeReply(sm::test::Reply::Ok(sm::test::Frame(0, 2, {7, 0})));
  if (SM_OpenSecModule(&fixture->handle, 0, 0) != 0) Fault("cannot open the module", 0);

  EVP_PKEY* caKey = EVP_RSA_gen(1024);
  EVP_PKEY* leafKey = EVP_RSA_gen(1024);
  X509* ca = MakeCertificate(caKey, caKey, nullptr, "fuzz CA", 1);
  X509* leaf = MakeCertificate(leafKey, caKey, ca, "fuzz leaf", 2);
  fixture->issuer = Pem(ca);
  fixture->leaf = Pem(leaf);
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(leafKey);
  EVP_PKEY_free(caKey);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 4;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::uint32_t h = fixture->handle;

  if (mode == 0) {
    // The certificate argument is a 2048-byte buffer; its text ends at the
    // first NUL, or the library stops at 2047 bytes.
    std::vector<char> buffer(kCertificateBuffer, 0);
    std::memcpy(buffer.data(), text.data(), std::min(text.size(), kCertificateBuffer));
    auto key = std::make_unique<RsaPublicKeyBlob>();
    std::memset(key.get(), 0xA5, sizeof *key);
    const std::uint16_t status = SM_ExtractPublicKey(h, buffer.data(), key.get());
    if (status != 0 && status != SM_E_NO_PUBLIC_KEY && status != SM_E_SYSTEM && status != SM_E_NOT_OPEN) {
      Fault("unexpected SM_ExtractPublicKey result", status);
    }
    if (status != 0) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(key.get());
      for (std::size_t i = 0; i < sizeof *key; ++i) {
        if (bytes[i] != 0xA5) Fault("public key written on failure", status);
      }
    }
    // What the library saw: the buffer's text up to its first NUL (a buffer
    // without one holds no text).
    const std::string seen(buffer.data(), strnlen(buffer.data(), kCertificateBuffer));
    if (status != SM_E_NOT_OPEN && status != SM_E_SYSTEM && seen.size() < kCertificateBuffer) {
      CheckExtract(seen, status, *key);
    }
    return 0;
  }

  std::string first, second;
  switch (mode) {
    case 1:
      first = text;
      second = fixture->issuer;
      break;
    case 2:
      first = fixture->leaf;
      second = text;
      break;
    default: {
      const std::size_t nul = text.find('\0');
      first = text.substr(0, nul);
      second = nul == std::string::npos ? std::string() : text.substr(nul + 1);
      break;
    }
  }
  // Exact-size heap copies, so that a read past the terminator is caught.
  std::unique_ptr<char[]> a(new char[first.size() + 1]), b(new char[second.size() + 1]);
  std::memcpy(a.get(), first.c_str(), first.size() + 1);
  std::memcpy(b.get(), second.c_str(), second.size() + 1);
  const std::uint16_t status = SM_VerifyCert(h, a.get(), b.get());
  if (status != 0 && status != SM_E_VERIFY && status != SM_E_NO_PUBLIC_KEY && status != SM_E_SYSTEM &&
      status != SM_E_NOT_OPEN) {
    Fault("unexpected SM_VerifyCert result", status);
  }
  // Each text as the library saw it: up to its first NUL.
  if (status != SM_E_NOT_OPEN && status != SM_E_SYSTEM) CheckVerify(a.get(), b.get(), status);
  return 0;
}
