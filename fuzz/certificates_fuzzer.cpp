// Certificate text from applications: SM_ExtractPublicKey and SM_VerifyCert
// on PEM text taken from the input. Both run on the host; the module they
// are called on is opened once against an in-process device.
//
// Input: the first byte picks the call, the rest is the text.
//   0  SM_ExtractPublicKey(text)         the text in a 2048-byte buffer
//   1  SM_VerifyCert(text, issuer)       issuer: a valid CA certificate
//   2  SM_VerifyCert(leaf, text)         leaf: a valid certificate of that CA
//   3  SM_VerifyCert(a, b)               the text split at its first NUL
// Checked besides the sanitizers: the result is one the calls may give, and
// the public key is written only on success.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return text;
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
  return 0;
}
