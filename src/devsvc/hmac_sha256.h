// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104), self-contained, for the
// TCP bridge's handshake (tcp_bridge.h): every side of it uses this one
// implementation, the Windows test driver too, which runs without a C
// runtime and cannot link a crypto library. Header only, with no dependency
// beyond <cstdint> and <cstddef>. Checked against OpenSSL and the RFC 4231
// vectors by the tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sm::devsvc {

// Clears memory in a way the compiler does not drop.
inline void WipeBytes(void* p, std::size_t n) {
  volatile std::uint8_t* b = static_cast<volatile std::uint8_t*>(p);
  while (n-- > 0) *b++ = 0;
}

class Sha256 {
 public:
  static constexpr std::size_t kDigestSize = 32;
  static constexpr std::size_t kBlockSize = 64;

  Sha256() { Reset(); }
  ~Sha256() { WipeBytes(this, sizeof *this); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Reset() {
    static constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    for (int i = 0; i < 8; ++i) state_[i] = kInitial[i];
    length_ = 0;
    used_ = 0;
  }

  void Update(const std::uint8_t* data, std::size_t n) {
    length_ += static_cast<std::uint64_t>(n);
    while (n > 0) {
      const std::size_t take = n < kBlockSize - used_ ? n : kBlockSize - used_;
      for (std::size_t i = 0; i < take; ++i) block_[used_ + i] = data[i];
      used_ += take;
      data += take;
      n -= take;
      if (used_ == kBlockSize) {
        Compress();
        used_ = 0;
      }
    }
  }

  void Final(std::uint8_t out[kDigestSize]) {
    const std::uint64_t bits = length_ * 8;
    block_[used_++] = 0x80;
    if (used_ > kBlockSize - 8) {
      while (used_ < kBlockSize) block_[used_++] = 0;
      Compress();
      used_ = 0;
    }
    while (used_ < kBlockSize - 8) block_[used_++] = 0;
    for (int i = 0; i < 8; ++i) block_[kBlockSize - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    Compress();
    for (int i = 0; i < 8; ++i) {
      for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
    }
    Reset();
  }

 private:
  static std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

  void Compress() {
    static constexpr std::uint32_t kRound[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      w[i] = static_cast<std::uint32_t>(block_[4 * i]) << 24 | static_cast<std::uint32_t>(block_[4 * i + 1]) << 16 |
             static_cast<std::uint32_t>(block_[4 * i + 2]) << 8 | block_[4 * i + 3];
    }
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
      const std::uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
    WipeBytes(w, sizeof w);
  }

  std::uint32_t state_[8];
  std::uint64_t length_;
  std::uint8_t block_[kBlockSize];
  std::size_t used_;
};

// HMAC-SHA256 with a key of any length: Update the message in pieces, then
// Final. The key's pads are wiped when the object goes.
class HmacSha256 {
 public:
  static constexpr std::size_t kSize = Sha256::kDigestSize;

  HmacSha256(const std::uint8_t* key, std::size_t keyLength) {
    for (std::size_t i = 0; i < Sha256::kBlockSize; ++i) pad_[i] = 0;
    if (keyLength > Sha256::kBlockSize) {
      inner_.Update(key, keyLength);
      inner_.Final(pad_);
    } else {
      for (std::size_t i = 0; i < keyLength; ++i) pad_[i] = key[i];
    }
    for (std::uint8_t& b : pad_) b ^= 0x36;  // the inner pad; Final turns it into the outer one
    inner_.Update(pad_, sizeof pad_);
  }
  ~HmacSha256() { WipeBytes(pad_, sizeof pad_); }
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  void Update(const std::uint8_t* data, std::size_t n) { inner_.Update(data, n); }

  // Once only: the object is spent afterwards.
  void Final(std::uint8_t out[kSize]) {
    std::uint8_t innerDigest[kSize];
    inner_.Final(innerDigest);
    for (std::uint8_t& b : pad_) b ^= 0x36 ^ 0x5c;
    Sha256 outer;
    outer.Update(pad_, sizeof pad_);
    outer.Update(innerDigest, sizeof innerDigest);
    outer.Final(out);
    WipeBytes(innerDigest, sizeof innerDigest);
  }

 private:
  Sha256 inner_;
  std::uint8_t pad_[Sha256::kBlockSize];
};

}  // namespace sm::devsvc
