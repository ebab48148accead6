// MDC-2 on AES-128 (crypto.h): each 16-byte block keys AES twice, with the
// two halves of the state, so the key schedule is run for every block. Run
// through EVP that is two cipher re-initialisations per block, whose
// parameter handling costs several times the encryption itself (about
// 300 ns a block). Where the CPU has the AES instructions the two
// encryptions run here instead, side by side, each expanding its key round
// by round as it encrypts (about 40 ns a block); elsewhere EVP does it.
#include "token/mdc2_aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#define SM_MDC2_AES_INSTRUCTIONS 1
#endif

namespace sm::softtoken {
namespace mdc2 {
namespace {

// G' = V_left || W_right, H' = W_left || V_right.
void Combine(std::uint8_t* state, const std::uint8_t* v, const std::uint8_t* w) {
  std::memcpy(state, v, 8);
  std::memcpy(state + 8, w + 8, 8);
  std::memcpy(state + 16, w, 8);
  std::memcpy(state + 24, v + 8, 8);
}

#ifdef SM_MDC2_AES_INSTRUCTIONS

#define SM_AES_TARGET __attribute__((target("aes,sse2")))

// One step of the AES-128 key expansion: the next round key from `key`
// and the AESKEYGENASSIST result of it with the round's constant.
SM_AES_TARGET inline __m128i NextRoundKey(__m128i key, __m128i assist) {
  // Word i of the next key is the xor of words 0..i of this one and the
  // assist word: a prefix xor in two shifts rather than three, which
  // shortens the chain every round of every block waits on.
  assist = _mm_shuffle_epi32(assist, 0xff);
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 8));
  return _mm_xor_si128(key, assist);
}

// A round of both encryptions, each under its own key, whose next round
// key is expanded first. The constant must be a literal (an immediate).
#define SM_MDC2_ROUND(rcon)                                        \
  kg = NextRoundKey(kg, _mm_aeskeygenassist_si128(kg, rcon));      \
  kh = NextRoundKey(kh, _mm_aeskeygenassist_si128(kh, rcon));      \
  bg = _mm_aesenc_si128(bg, kg);                                   \
  bh = _mm_aesenc_si128(bh, kh)

SM_AES_TARGET void UpdateWithInstructions(std::uint8_t* state, const std::uint8_t* blocks, std::size_t count) {
  __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 16));
  for (std::size_t i = 0; i < count; ++i) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i));
    __m128i kg = g, kh = h;
    __m128i bg = _mm_xor_si128(x, kg), bh = _mm_xor_si128(x, kh);
    SM_MDC2_ROUND(0x01);
    SM_MDC2_ROUND(0x02);
    SM_MDC2_ROUND(0x04);
    SM_MDC2_ROUND(0x08);
    SM_MDC2_ROUND(0x10);
    SM_MDC2_ROUND(0x20);
    SM_MDC2_ROUND(0x40);
    SM_MDC2_ROUND(0x80);
    SM_MDC2_ROUND(0x1b);
    kg = NextRoundKey(kg, _mm_aeskeygenassist_si128(kg, 0x36));
    kh = NextRoundKey(kh, _mm_aeskeygenassist_si128(kh, 0x36));
    // V = E_G(X) ^ X, W = E_H(X) ^ X.
    const __m128i v = _mm_xor_si128(_mm_aesenclast_si128(bg, kg), x);
    const __m128i w = _mm_xor_si128(_mm_aesenclast_si128(bh, kh), x);
    // The low 8 bytes of a register are the left half of its block.
    g = _mm_castpd_si128(_mm_move_sd(_mm_castsi128_pd(w), _mm_castsi128_pd(v)));
    h = _mm_castpd_si128(_mm_move_sd(_mm_castsi128_pd(v), _mm_castsi128_pd(w)));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), g);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 16), h);
}

#undef SM_MDC2_ROUND
#undef SM_AES_TARGET

#endif  // SM_MDC2_AES_INSTRUCTIONS

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

bool HaveAesInstructions() {
#ifdef SM_MDC2_AES_INSTRUCTIONS
  static const bool have = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
  return have;
#else
  return false;
#endif
}

bool UpdatePortable(std::array<std::uint8_t, 32>& state, ByteView blocks) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, nullptr, nullptr) != 1) return false;
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::uint8_t v[16], w[16];
  bool ok = true;
  for (std::size_t off = 0; off < blocks.size() && ok; off += 16) {
    const std::uint8_t* x = blocks.data() + off;
    int len = 0;
    ok = EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, state.data(), nullptr) == 1 &&
         EVP_EncryptUpdate(ctx.get(), v, &len, x, 16) == 1 &&
         EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, state.data() + 16, nullptr) == 1 &&
         EVP_EncryptUpdate(ctx.get(), w, &len, x, 16) == 1;
    if (!ok) break;
    for (int i = 0; i < 16; ++i) {
      v[i] ^= x[i];
      w[i] ^= x[i];
    }
    Combine(state.data(), v, w);
  }
  OPENSSL_cleanse(v, sizeof v);
  OPENSSL_cleanse(w, sizeof w);
  return ok;
}

bool UpdateFast(std::array<std::uint8_t, 32>& state, ByteView blocks) {
#ifdef SM_MDC2_AES_INSTRUCTIONS
  if (HaveAesInstructions()) {
    UpdateWithInstructions(state.data(), blocks.data(), blocks.size() / 16);
    return true;
  }
#endif
  return UpdatePortable(state, blocks);
}

}  // namespace mdc2

std::array<std::uint8_t, 32> Mdc2Aes::StandardIv() {
  std::array<std::uint8_t, 32> iv{};
  std::memset(iv.data(), 0x52, 16);
  std::memset(iv.data() + 16, 0x25, 16);
  return iv;
}

void Mdc2Aes::Init(ByteView iv) {
  std::memcpy(state_.data(), iv.data(), kStateLength);
  active_ = true;
}

void Mdc2Aes::Reset() {
  OPENSSL_cleanse(state_.data(), state_.size());
  active_ = false;
}

bool Mdc2Aes::Update(ByteView blocks) {
  if (!active_ || blocks.size() % kBlockLength != 0) return false;
  return mdc2::UpdateFast(state_, blocks);
}

}  // namespace sm::softtoken
