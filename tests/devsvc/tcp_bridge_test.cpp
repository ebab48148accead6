// The bridge handshake's crypto: the self-contained HMAC-SHA256 against the
// RFC 4231 vectors and OpenSSL, and what each proof is bound to.
#include "devsvc/tcp_bridge.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <string>
#include <vector>

namespace sm::devsvc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns each pair of hex digits into one byte, so "0b34" gives 0x0b, 0x34. The bound `i + 1` keeps
// an empty string from underflowing and drops an odd last digit.
Bytes FromHex(const std::string& hex) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

Bytes Mac(const Bytes& key, const Bytes& message) {
  HmacSha256 mac(key.data(), key.size());
  // In uneven pieces, so that block boundaries fall inside Update calls.
  for (std::size_t at = 0; at < message.size();) {
    // The pieces run 1, 2, 4 bytes and repeat, since `at % 7` goes 0, 1, 3 and then back to 0. The
    // one that starts at 127 ends at 129 and so spans the 64-byte block boundary at 128. An empty
    // message makes no Update call at all.
    const std::size_t n = std::min<std::size_t>(message.size() - at, 1 + at % 7);
    mac.Update(message.data() + at, n);
    at += n;
  }
  Bytes out(HmacSha256::kSize);
  mac.Final(out.data());
  return out;
}

// The keys of 4 and 20 bytes are padded to the 64-byte block, while the one of 131 bytes has to be
// hashed first. None of these messages fills a block, so the length sweep below is what exercises
// longer input.
TEST(BridgeHmac, MatchesRfc4231) {
  const struct {
    const char* name;
    Bytes key, message;
    const char* mac;
  } kCases[] = {
      {"case 1", Bytes(20, 0x0b), {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'},
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", {'J', 'e', 'f', 'e'}, FromHex("7768617420646f2079612077616e7420666f72206e6f7468696e673f"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 6: a key longer than the block", Bytes(131, 0xaa),
       FromHex("54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368204b6579204669"
               "727374"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& k : kCases) EXPECT_EQ(Mac(k.key, k.message), FromHex(k.mac)) << k.name;
}

TEST(BridgeHmac, MatchesOpenSslForEveryLengthAroundTheBlocks) {
  const Bytes key(kSecretSize, 0x5c);
  // SHA-256 padding takes at least 9 bytes: 55 bytes still fit one block with it, 56 need another.
  // The range covers that step as well as the boundaries at 64, 128 and 192.
  for (std::size_t n = 0; n < 200; ++n) {
    Bytes message(n);
    // Adding `n` makes the content depend on the length too, so a shorter message is not just a
    // prefix of the next one.
    for (std::size_t i = 0; i < n; ++i) message[i] = static_cast<std::uint8_t>(i * 31 + n);
    Bytes expected(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), expected.data(),
         &length);
    // HMAC reports how many bytes it wrote; the spare room must go, or the vectors would differ in
    // size.
    expected.resize(length);
    EXPECT_EQ(Mac(key, message), expected) << n << " bytes";
  }
}

// Each proof is bound to the secret, the direction, the role and both
// nonces: change any one and it no longer passes.
TEST(BridgeProofs, EachIsBoundToAllItCovers) {
  std::array<std::uint8_t, kSecretSize> secret{}, otherSecret{};
  std::array<std::uint8_t, kNonceSize> clientNonce{}, serviceNonce{};
  // One loop fills all four arrays, which relies on a nonce being at least as long as the secret.
  for (std::size_t i = 0; i < kSecretSize; ++i) {
    secret[i] = static_cast<std::uint8_t>(i + 1);
    otherSecret[i] = static_cast<std::uint8_t>(i + 1);
    clientNonce[i] = static_cast<std::uint8_t>(0x40 + i);
    serviceNonce[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  // A single bit separates the two secrets, so a proof that left out this byte would pass below
  // and fail the test.
  otherSecret[31] ^= 1;
  std::uint8_t hello[kHelloSize], challenge[kChallengeSize], answer[kAnswerSize];
  MakeHello(clientNonce.data(), kRoleDevice, hello);
  EXPECT_EQ(HelloRole(hello), kRoleDevice);
  MakeChallenge(secret.data(), hello, serviceNonce.data(), challenge);
  // The untouched handshake has to succeed first, otherwise the rejections below would prove
  // nothing. They also reuse `answer`, hence the ASSERT.
  ASSERT_TRUE(AnswerChallenge(secret.data(), hello, challenge, answer));
  EXPECT_TRUE(CheckAnswer(secret.data(), hello, serviceNonce.data(), answer));
  // The directions differ: the service's proof is no answer.
  EXPECT_FALSE(CheckAnswer(secret.data(), hello, serviceNonce.data(), challenge + kNonceSize));

  std::uint8_t spoiled[kChallengeSize];
  const struct {
    const char* name;
    // The challenge holds the nonce first and the proof from kNonceSize on; one offset falls in
    // each part.
    std::size_t at;  // the byte of the challenge changed
  } kChallengeBytes[] = {{"the service's nonce", 3}, {"the service's proof", kNonceSize + 9}};
  for (const auto& k : kChallengeBytes) {
    // Starting from the good challenge each round keeps the changes from adding up.
    std::copy(challenge, challenge + kChallengeSize, spoiled);
    spoiled[k.at] ^= 0x20;
    std::uint8_t unused[kAnswerSize];
    EXPECT_FALSE(AnswerChallenge(secret.data(), hello, spoiled, unused)) << k.name;
  }
  EXPECT_FALSE(AnswerChallenge(otherSecret.data(), hello, challenge, answer)) << "another secret";
  std::uint8_t otherHello[kHelloSize];
  MakeHello(clientNonce.data(), kRoleControl, otherHello);
  EXPECT_FALSE(AnswerChallenge(secret.data(), otherHello, challenge, answer)) << "another role";
  EXPECT_FALSE(CheckAnswer(secret.data(), otherHello, serviceNonce.data(), answer)) << "another role";
  clientNonce[0] ^= 1;
  // The role goes back to kRoleDevice, so this hello differs from the first in its nonce alone.
  MakeHello(clientNonce.data(), kRoleDevice, otherHello);
  EXPECT_FALSE(AnswerChallenge(secret.data(), otherHello, challenge, answer)) << "another client nonce";
  EXPECT_FALSE(CheckAnswer(secret.data(), otherHello, serviceNonce.data(), answer)) << "another client nonce";
  serviceNonce[0] ^= 1;
  EXPECT_FALSE(CheckAnswer(secret.data(), hello, serviceNonce.data(), answer)) << "another service nonce";
  // `serviceNonce` has been changed by now, so the original is taken from the front of
  // `challenge`; only the secret is wrong here.
  EXPECT_FALSE(CheckAnswer(otherSecret.data(), hello, challenge, answer)) << "another secret";
}

}  // namespace
}  // namespace sm::devsvc
