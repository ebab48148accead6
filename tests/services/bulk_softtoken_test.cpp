// End to end against the soft token daemon: long random draws and echoes
// through DeviceLink::RunBulk, and the token's hash checked against the same
// hash computed here with OpenSSL from its documented definition.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/chunk_size.h"
#include "secmodule/secmodule.h"
#include "support/soft_token_process.h"
#include "support/temp_device_dir.h"

namespace sm::test {
namespace {

using State = std::array<std::uint8_t, 32>;

// AES-128 of one block under `key`.
void Aes(const std::uint8_t* key, const std::uint8_t* in, std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, out, &n, in, 16), 1);
  ASSERT_EQ(n, 16);
  EVP_CIPHER_CTX_free(ctx);
}

// The soft token's device hash: MDC-2 on AES-128 over 16-byte blocks, state
// G || H; V = AES_G(X) ^ X, W = AES_H(X) ^ X, G' = V[0..8) || W[8..16),
// H' = W[0..8) || V[8..16). The library pads the final data with 0xAA.
State Mdc2Aes(State state, std::vector<std::uint8_t> data) {
  data.resize(data.size() + (16 - data.size() % 16) % 16, 0xAA);
  for (std::size_t off = 0; off < data.size(); off += 16) {
    const std::uint8_t* x = data.data() + off;
    std::uint8_t v[16], w[16];
    Aes(state.data(), x, v);
    Aes(state.data() + 16, x, w);
    for (int i = 0; i < 16; ++i) {
      v[i] ^= x[i];
      w[i] ^= x[i];
    }
    std::memcpy(state.data(), v, 8);
    std::memcpy(state.data() + 8, w + 8, 8);
    std::memcpy(state.data() + 16, w, 8);
    std::memcpy(state.data() + 24, v + 8, 8);
  }
  return state;
}

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 9));
  return bytes;
}

int g_chunks = 0;
void SM_CALL CountChunk(std::uint32_t userData) {
  if (userData == 0xC0FFEE) ++g_chunks;
}

class SoftTokenBulkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(token_.ok()) << token_.log();
    ASSERT_EQ(SM_OpenSecModule(&handle_, 0, 0), SM_OK);
    g_chunks = 0;
    ASSERT_EQ(SM_SetProcessMsg(handle_, &CountChunk, 0xC0FFEE), SM_OK);
  }
  void TearDown() override { SM_CloseSecModule(handle_); }

  TempDeviceDir dir_;
  SoftTokenProcess token_{dir_.path()};
  std::uint32_t handle_ = 0;
};

TEST_F(SoftTokenBulkTest, RandomMebibyteCallsBackOncePerChunk) {
  constexpr std::uint32_t kLength = 1 << 20;
  std::vector<std::uint8_t> first(kLength, 0), second(kLength, 0);
  ASSERT_EQ(SM_GenRandom(handle_, first.data(), kLength), SM_OK);
  EXPECT_EQ(g_chunks, static_cast<int>(kLength / kChunkSize));
  ASSERT_EQ(SM_GenRandom(handle_, second.data(), kLength), SM_OK);
  EXPECT_NE(first, second);
  // Every chunk and the rest were filled: no 2032-byte run stayed zero.
  for (std::size_t off = 0; off < kLength; off += kChunkSize) {
    const std::size_t n = std::min(kChunkSize, kLength - off);
    EXPECT_FALSE(std::all_of(first.begin() + off, first.begin() + off + n, [](auto b) { return b == 0; })) << off;
  }
}

TEST_F(SoftTokenBulkTest, EchoOfTenKibibytesComesBackWhole) {
  const std::vector<std::uint8_t> input = Pattern(10 * 1024, 7);
  std::vector<std::uint8_t> output(input.size());
  ASSERT_EQ(SM_COMMTEST(handle_, input.data(), static_cast<std::uint32_t>(input.size()), output.data()), SM_OK);
  EXPECT_EQ(output, input);
  EXPECT_EQ(g_chunks, 5);
}

TEST_F(SoftTokenBulkTest, TheTokensHashMatchesItsDefinition) {
  // Mode 1 reports the token's fixed initial value.
  State iv{};
  ASSERT_EQ(SM_HashInit(handle_, iv.data(), 1), SM_OK);
  State standard{};
  std::memset(standard.data(), 0x52, 16);
  std::memset(standard.data() + 16, 0x25, 16);
  EXPECT_EQ(iv, standard);

  const std::vector<std::uint8_t> data = Pattern(3 * kChunkSize + 48 + 5000, 0x33);
  const std::size_t head = 3 * kChunkSize + 48;
  ASSERT_EQ(SM_HashUpdate(handle_, data.data(), static_cast<std::uint32_t>(head)), SM_OK);
  State digest{};
  ASSERT_EQ(SM_HashFinal(handle_, data.data() + head, static_cast<std::uint32_t>(data.size() - head), digest.data()),
            SM_OK);
  EXPECT_EQ(digest, Mdc2Aes(standard, data));

  // Mode 0 with the caller's value, everything in the final call.
  State mine{};
  for (std::size_t i = 0; i < mine.size(); ++i) mine[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const State sent = mine;
  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, kChunkSize, 2 * kChunkSize + 1}) {
    ASSERT_EQ(SM_HashInit(handle_, mine.data(), 0), SM_OK);
    EXPECT_EQ(mine, sent);
    const std::vector<std::uint8_t> part(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
    ASSERT_EQ(SM_HashFinal(handle_, part.data(), static_cast<std::uint32_t>(length), digest.data()), SM_OK) << length;
    EXPECT_EQ(digest, Mdc2Aes(sent, part)) << length;
  }
}

}  // namespace
}  // namespace sm::test
