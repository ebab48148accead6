// Strict PEM text to X.509 certificate.
//
// Accepted text for a label L: "-----BEGIN L-----\n" at the very first byte,
// then the Base64 body as OpenSSL's Base64 decoder reads it, then
// "-----END L-----\n" as the very last bytes. Nothing may stand before the
// header or after the footer's line feed: no blank line, no byte-order mark,
// no carriage return before either line feed. Carriage returns inside the
// body are left to the decoder.
//
// The codec's status codes are its own and never reach an application; the
// certificate services turn them into theirs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "pki/openssl_ptr.h"

namespace sm::pki {

enum class CodecStatus : std::uint16_t {
  kOk = 0,
  kNoMemory = 263,        // no room for the decoded body
  kNotCertificate = 279,  // the decoded bytes are not a DER certificate
  kFraming = 281,         // the header does not open the text or the footer does not close it
  kBase64 = 288,          // the Base64 decoder reported an error
};

struct DerBytes {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t length = 0;
};

// Checks header and footer for `label` and decodes the body. On success
// `der` holds the decoded bytes; on failure it is left as it was.
CodecStatus DecodePem(std::string_view text, std::string_view label, DerBytes& der);

// Parses `length` DER bytes as one certificate. On failure `certificate` is
// left as it was. Bytes after the certificate's encoding are not looked at.
CodecStatus CertificateFromDer(const std::uint8_t* der, std::size_t length, X509Ptr& certificate);

// DecodePem with the label "CERTIFICATE", then CertificateFromDer. On
// failure `certificate` is left as it was and nothing needs releasing.
CodecStatus CertificateFromPem(std::string_view text, X509Ptr& certificate);

}  // namespace sm::pki
