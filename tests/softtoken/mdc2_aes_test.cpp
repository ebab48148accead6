// MDC-2 on AES-128: both implementations give the known digests, and agree
// on any whole-block input however it is cut into updates.
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "token/crypto.h"
#include "token/mdc2_aes.h"

namespace sm::softtoken {
namespace {

using State = std::array<std::uint8_t, 32>;
using UpdateFn = bool (*)(State&, ByteView);

// Two hex digits a byte, so the 32-byte state gives 64 characters; b needs its third byte for
// snprintf's terminator.
std::string Hex(const State& s) {
  std::string out;
  char b[3];
  for (std::uint8_t v : s) {
    std::snprintf(b, sizeof b, "%02x", v);
    out += b;
  }
  return out;
}

// The known digests below hold for this exact pattern, so changing the formula invalidates them.
// The cast wraps modulo 256: byte 36 is 255 and byte 37 is 6.
Bytes Message(std::size_t n) {
  Bytes m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return m;
}

struct Implementation {
  const char* name;
  UpdateFn update;
};
const Implementation kImplementations[] = {{"portable", mdc2::UpdatePortable}, {"fast", mdc2::UpdateFast}};

TEST(Mdc2Aes, KnownDigestsFromTheStandardIv) {
  const struct {
    std::size_t bytes;
    const char* digest;
  } kCases[] = {
      {16, "b0cf68188172b1a422f1887b3ca3dc08d5f215654182f8b667c99dd622ce92ef"},
      {64, "32bdd82dfa57b7d6a73469ea14c6591101aef69201de8ab5fafc062c5ea7bb30"},
      {2032, "b0a529c307a23cf247f6eec6ec5ccb7453b6a277634b7ba062e84bfe0a844a9f"},
  };
  for (const Implementation& impl : kImplementations) {
    for (const auto& k : kCases) {
      // The update works in place, so each case starts from a fresh copy of the IV.
      State s = Mdc2Aes::StandardIv();
      ASSERT_TRUE(impl.update(s, Message(k.bytes)));
      EXPECT_EQ(Hex(s), k.digest) << impl.name << ", " << k.bytes << " bytes";
    }
  }
  // And through the class the token uses.
  Mdc2Aes h;
  // Update refuses to run before Init has set a state, as the last test checks.
  h.Init(Mdc2Aes::StandardIv());
  ASSERT_TRUE(h.Update(Message(2032)));
  EXPECT_EQ(Hex(h.state()), kCases[2].digest);
}

TEST(Mdc2Aes, BothImplementationsAgreeOnRandomInputCutAnyWay) {
  if (!mdc2::HaveAesInstructions()) std::printf("no AES instructions here: both run through EVP\n");
  for (int round = 0; round < 50; ++round) {
    std::uint8_t r[2];
    ASSERT_EQ(RAND_bytes(r, sizeof r), 1);
    // For example, r = {4, 7} gives 5 blocks and a cut at 16 * (7 % 6) = 16 bytes, so the first
    // update takes one block and the second takes four. A cut of 0 or of the whole message leaves
    // one update empty.
    const std::size_t blocks = 1 + r[0] % 200;
    const std::size_t cut = 16 * (r[1] % (blocks + 1));  // an update of 0 blocks is one too
    Bytes m(16 * blocks);
    State iv{};
    ASSERT_EQ(RAND_bytes(m.data(), static_cast<int>(m.size())), 1);
    ASSERT_EQ(RAND_bytes(iv.data(), static_cast<int>(iv.size())), 1);
    // Both runs must start from the same random IV, or their results could not be compared.
    State whole = iv, pieces = iv;
    ASSERT_TRUE(mdc2::UpdatePortable(whole, m));
    ASSERT_TRUE(mdc2::UpdateFast(pieces, ByteView(m).first(cut)));
    ASSERT_TRUE(mdc2::UpdateFast(pieces, ByteView(m).subspan(cut)));
    EXPECT_EQ(Hex(pieces), Hex(whole)) << blocks << " blocks cut after " << cut << " bytes";
  }
}

TEST(Mdc2Aes, RefusesPartialBlocksAndAnInactiveState) {
  Mdc2Aes h;
  // The length is a whole block here, so the refusal comes from the missing Init alone.
  EXPECT_FALSE(h.Update(Bytes(16)));
  h.Init(Mdc2Aes::StandardIv());
  // One block and one byte: the whole input is refused and the state stays put, so even the
  // complete first block is not absorbed. The object remains usable for the next update.
  EXPECT_FALSE(h.Update(Bytes(17)));
  EXPECT_EQ(h.state(), Mdc2Aes::StandardIv());
  EXPECT_TRUE(h.Update(Bytes(32)));
  EXPECT_NE(h.state(), Mdc2Aes::StandardIv());
}

}  // namespace
}  // namespace sm::softtoken
