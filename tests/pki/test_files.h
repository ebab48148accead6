// The certificates and keys made by make_certificates.sh before the tests
// run (the pki_certificates test fixture), read from PKI_CERT_DIR.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace sm::test {

// The whole content of a made file; an empty string and a test failure when
// it cannot be read.
inline std::string ReadTestFile(std::string_view name) {
  const std::string path = std::string(PKI_CERT_DIR) + "/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path << " (made by the pki_make_certificates test)";
    return {};
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Hex digits (white space ignored) as bytes.
inline std::vector<std::uint8_t> HexBytes(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  int high = -1;
  for (const char c : hex) {
    int value;
    if (c >= '0' && c <= '9') value = c - '0';
    else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    else continue;
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | value));
      high = -1;
    }
  }
  return bytes;
}

// Replaces every occurrence of `from` in `text` by `to`.
inline std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Text variants of a correct certificate that the strict codec must refuse
// (or, for the last ones, accept), with the codec's own status.
struct PemVariant {
  const char* what;
  std::string text;
  int codecStatus;
};

inline std::vector<PemVariant> PemVariants(const std::string& pem, const std::string& publicKeyPem) {
  const std::string header = "-----BEGIN CERTIFICATE-----\n";
  const std::string footer = "-----END CERTIFICATE-----\n";
  std::string asterisk = pem;
  asterisk[header.size() + 10] = '*';
  std::string bodyCrlf = ReplaceAll(pem, "\n", "\r\n");
  bodyCrlf = header + bodyCrlf.substr(header.size() + 1, bodyCrlf.size() - header.size() - 1 - footer.size() - 1) + footer;
  return {
      {"as made", pem, 0},
      {"CRLF line ends", ReplaceAll(pem, "\n", "\r\n"), 281},
      {"one more line feed", pem + "\n", 281},
      {"a trailing space", pem + " ", 281},
      {"a trailing NUL counted in the length", pem + std::string(1, '\0'), 281},
      {"a blank line before the header", "\n" + pem, 281},
      {"header only", header, 281},
      {"shorter than header and footer", header + footer.substr(1), 281},
      {"footer without its line feed", pem.substr(0, pem.size() - 1), 281},
      {"empty body", header + footer, 279},
      {"an asterisk in the body", asterisk, 288},
      {"a public key in place of a certificate",
       ReplaceAll(ReplaceAll(publicKeyPem, "BEGIN PUBLIC KEY", "BEGIN CERTIFICATE"), "END PUBLIC KEY",
                  "END CERTIFICATE"),
       279},
      {"carriage returns inside the body only", bodyCrlf, 0},
  };
}

}  // namespace sm::test
