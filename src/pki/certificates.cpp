// Certificate services: reading the token's certificate slots, extracting
// an RSA public key from a PEM certificate, checking a certificate's
// signature against its issuer's key.
#include <openssl/x509.h>

#include <array>
#include <cstring>

#include "base/command_codes.h"
#include "pki/certificate_codec.h"
#include "pki/certificate_services.h"
#include "pki/openssl_ptr.h"
#include "pki/pki.h"

namespace sm::pki {
namespace {


constexpr std::uint32_t kCertificateSlots = 3;
constexpr std::size_t kCertificateBufferSize = 2048;
// A response of 2048 bytes holds at most 2044 bytes behind its header.
constexpr std::size_t kMaxCertificateLength = kCertificateBufferSize - kStatusResponseSize;

}  // namespace

bool PublicKeyBlobFromPem(std::string_view text, std::span<std::uint8_t, kPublicKeyBlobSize> blob) {
  X509Ptr certificate;
  if (CertificateFromPem(text, certificate) != CodecStatus::kOk) return false;
  const EvpPkeyPtr key(X509_get_pubkey(certificate.get()));
  return key && PublicKeyBlobFromRsa(key.get(), blob);
}

StatusCode GetCert(SecModule& module, std::uint32_t slot, char* certificate) {
  if (!module.IsOpen()) return kNotOpen;
  if (slot >= kCertificateSlots) return kBadCertSlot;
  // The whole response area is cleared, so that a reply shorter than its
  // length word can only bring zero bytes with it, never an earlier
  // command's data.
  module.BeginCommand(command::kCertificate, kCertificateBufferSize).U16(static_cast<std::uint16_t>(slot));
  if (const StatusCode status = module.Transact(6, kCertificateBufferSize); status != kOk) return status;
  const std::size_t length = module.ResponseLength();
  // No certificate, or more than a response can carry: the token is broken.
  if (length == 0 || length > kMaxCertificateLength) return kResponseLength;
  std::memset(certificate, 0, kCertificateBufferSize);
  std::memcpy(certificate, module.ResponseData().data(), length);
  return kOk;
}

StatusCode ExtractPublicKey(SecModule& module, const char* certificate, RsaPublicKeyBlob* publicKey) {
  if (!module.IsOpen()) return kNotOpen;
  if (certificate == nullptr) return kNoPublicKey;
  // The text ends at the first NUL of the 2048-byte buffer; a buffer with
  // none is not a text.
  const void* end = std::memchr(certificate, 0, kCertificateBufferSize);
  if (end == nullptr) return kNoPublicKey;
  const std::string_view text(certificate, static_cast<std::size_t>(static_cast<const char*>(end) - certificate));

  ErrorQueueScope errors;
  std::array<std::uint8_t, kPublicKeyBlobSize> blob{};
  if (!PublicKeyBlobFromPem(text, blob)) return kNoPublicKey;
  std::memcpy(publicKey, blob.data(), blob.size());
  return kOk;
}

StatusCode VerifyCert(SecModule& module, const char* certificate, const char* issuerCertificate) {
  if (!module.IsOpen()) return kNotOpen;
  if (certificate == nullptr || issuerCertificate == nullptr) return kVerifyFailed;

  ErrorQueueScope errors;
  X509Ptr subject;
  if (CertificateFromPem(certificate, subject) != CodecStatus::kOk) return kVerifyFailed;
  X509Ptr issuer;
  if (CertificateFromPem(issuerCertificate, issuer) != CodecStatus::kOk) return kVerifyFailed;
  const EvpPkeyPtr issuerKey(X509_get_pubkey(issuer.get()));
  if (!issuerKey) return kNoPublicKey;
  // Only the signature: names, validity, key usage, extensions and
  // revocation are not looked at, and the issuer is taken at face value.
  return X509_verify(subject.get(), issuerKey.get()) >= 1 ? kOk : kVerifyFailed;
}

}  // namespace sm::pki
