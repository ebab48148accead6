// The cross toolchain, the static mingw libcrypto and Wine together: a
// program built by the win32 preset computes digests through OpenSSL's EVP
// interface and runs under ctest through Wine.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

std::string HexDigest(const EVP_MD* md, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(message.data(), message.size(), digest, &length, md, nullptr) != 1) return "failed";
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

struct DigestVector {
  const char* name;
  std::string_view message;
  const char* hex;
};

// RFC 1321 appendix A.5 and FIPS 180-2 appendix B.1.
constexpr DigestVector kVectors[] = {
    {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"md5", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
};

TEST(CryptoSmoke, DigestVectors) {
  for (const DigestVector& v : kVectors) {
    EVP_MD* md = EVP_MD_fetch(nullptr, v.name, nullptr);
    ASSERT_NE(md, nullptr) << v.name;
    EXPECT_EQ(HexDigest(md, v.message), v.hex) << v.name << " of \"" << v.message << "\"";
    EVP_MD_free(md);
  }
}

}  // namespace
