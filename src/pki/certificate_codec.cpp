#include "pki/certificate_codec.h"

#include <openssl/evp.h>

#include <climits>
#include <new>
#include <string>

namespace sm::pki {

CodecStatus DecodePem(std::string_view text, std::string_view label, DerBytes& der) {
  const std::string header = std::string("-----BEGIN ").append(label).append("-----\n");
  const std::string footer = std::string("-----END ").append(label).append("-----\n");
  // Header and footer must both fit without overlapping; the comparisons
  // then stay inside the text.
  if (text.size() < header.size() + footer.size()) return CodecStatus::kFraming;
  if (!text.starts_with(header) || !text.ends_with(footer)) return CodecStatus::kFraming;

  const std::string_view body = text.substr(header.size(), text.size() - header.size() - footer.size());
  // The decoder takes its input length as an int.
  if (body.size() > static_cast<std::size_t>(INT_MAX)) return CodecStatus::kBase64;

  // Base64 never decodes to more bytes than it has characters; one byte more
  // keeps the allocation non-empty for an empty body.
  std::unique_ptr<std::uint8_t[]> out(new (std::nothrow) std::uint8_t[body.size() + 1]);
  if (!out) return CodecStatus::kNoMemory;

  EVP_ENCODE_CTX* context = EVP_ENCODE_CTX_new();
  if (context == nullptr) return CodecStatus::kNoMemory;
  EVP_DecodeInit(context);
  int updated = 0;
  int finished = 0;
  const int update = EVP_DecodeUpdate(context, out.get(), &updated,
                                      reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
  int finalResult = -1;
  if (update >= 0) finalResult = EVP_DecodeFinal(context, out.get() + updated, &finished);
  EVP_ENCODE_CTX_free(context);
  if (update < 0 || finalResult < 0) return CodecStatus::kBase64;

  der.data = std::move(out);
  der.length = static_cast<std::size_t>(updated) + static_cast<std::size_t>(finished);
  return CodecStatus::kOk;
}

CodecStatus CertificateFromDer(const std::uint8_t* der, std::size_t length, X509Ptr& certificate) {
  if (length > static_cast<std::size_t>(LONG_MAX)) return CodecStatus::kNotCertificate;
  const unsigned char* cursor = der;
  X509* parsed = d2i_X509(nullptr, &cursor, static_cast<long>(length));
  if (parsed == nullptr) return CodecStatus::kNotCertificate;
  certificate.reset(parsed);
  return CodecStatus::kOk;
}

CodecStatus CertificateFromPem(std::string_view text, X509Ptr& certificate) {
  DerBytes der;
  if (const CodecStatus status = DecodePem(text, "CERTIFICATE", der); status != CodecStatus::kOk) return status;
  return CertificateFromDer(der.data.get(), der.length, certificate);
}

}  // namespace sm::pki
