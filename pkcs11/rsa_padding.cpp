#include "rsa_padding.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <bit>
#include <cstring>

namespace p11 {

namespace {

// Constant-time helpers: masks of all ones (true) or all zeros (false),
// computed without branches on secret values.
unsigned IsZero(unsigned x) { return 0u - (((x | (0u - x)) >> 31) ^ 1u); }
unsigned Equal(unsigned a, unsigned b) { return IsZero(a ^ b); }
unsigned Less(unsigned a, unsigned b) { return 0u - ((a ^ ((a ^ b) | ((a - b) ^ b))) >> 31); }
unsigned Select(unsigned mask, unsigned a, unsigned b) { return (mask & a) | (~mask & b); }

// Moves the bytes from `shift` on to the start of the `k`-byte block, in a
// time that does not depend on `shift` (one pass per bit of it). Each pass
// takes, under an all-ones or all-zeros mask, the bytes `step` further on
// or keeps its own, eight bytes to a 64-bit word, going up the block: the
// bytes a word is made of lie at or after its own place, which the pass has
// not written yet. Nothing in it branches on the shift.
void ShiftLeft(std::uint8_t* block, std::size_t k, unsigned shift) {
  for (std::size_t step = 1; step < k; step <<= 1) {
    const unsigned mask = ~IsZero(shift & static_cast<unsigned>(step));
    const std::uint64_t take = 0 - static_cast<std::uint64_t>(mask & 1u);
    const std::size_t moved = k - step;
    std::size_t i = 0;
    for (; i + 8 <= moved; i += 8) {
      std::uint64_t further, own;
      std::memcpy(&further, block + i + step, 8);
      std::memcpy(&own, block + i, 8);
      const std::uint64_t word = (further & take) | (own & ~take);
      std::memcpy(block + i, &word, 8);
    }
    for (; i < moved; ++i) block[i] = static_cast<std::uint8_t>(Select(mask, block[i + step], block[i]));
  }
}

// Finds the first zero byte of block[from, k) in a time that does not
// depend on the bytes: `found` becomes all ones and `index` that byte's
// index when there is one, both stay as they were when there is none. Eight
// bytes to a 64-bit word: a byte of the word is zero exactly where
// ~(((w & 0x7F..) + 0x7F..) | w | 0x7F..) has its top bit set (no carry
// crosses a byte); the lowest such bit, shifted down to the byte's low bit
// and multiplied by 07 06 05 .. 00, leaves the byte's number in the top
// byte. A multiplication, no branch and no bit scan.
void FirstZero(const std::uint8_t* block, std::size_t from, std::size_t k, unsigned& found, unsigned& index) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  constexpr std::uint64_t kByteNumbers = 0x0001020304050607ULL;
  std::size_t i = from;
  for (; i + 8 <= k; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, block + i, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    const std::uint64_t zeros = ~(((w & kLow7) + kLow7) | w | kLow7);
    const auto any = static_cast<unsigned>(0 - ((zeros | (0 - zeros)) >> 63));
    const std::uint64_t lowest = zeros & (0 - zeros);
    const auto at = static_cast<unsigned>(((lowest >> 7) * kByteNumbers) >> 56);
    index = Select(~found & any, static_cast<unsigned>(i) + at, index);
    found |= any;
  }
  for (; i < k; ++i) {
    const unsigned zero = IsZero(block[i]);
    index = Select(~found & zero, static_cast<unsigned>(i), index);
    found |= zero;
  }
}

void Hash(const EVP_MD* md, const std::uint8_t* a, std::size_t aLength, const std::uint8_t* b, std::size_t bLength,
          const std::uint8_t* c, std::size_t cLength, std::uint8_t* out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, a, aLength) == 1 && EVP_DigestUpdate(ctx, b, bLength) == 1 &&
                  EVP_DigestUpdate(ctx, c, cLength) == 1 && EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) Fail(CKR_HOST_MEMORY);
}

// XORs MGF1(seed) over the `length` bytes at `target`.
void Mgf1Xor(const EVP_MD* md, const std::uint8_t* seed, std::size_t seedLength, std::uint8_t* target,
             std::size_t length) {
  const std::size_t hLength = static_cast<std::size_t>(EVP_MD_get_size(md));
  WipedBytes mask(EVP_MAX_MD_SIZE);
  for (std::uint32_t counter = 0; length != 0; ++counter) {
    const std::uint8_t c[4] = {static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
                               static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
    Hash(md, seed, seedLength, c, sizeof c, nullptr, 0, mask.data());
    const std::size_t take = std::min(length, hLength);
    for (std::size_t i = 0; i < take; ++i) target[i] ^= mask.data()[i];
    target += take;
    length -= take;
  }
}

constexpr std::uint8_t kZeros[8] = {};

}  // namespace

const EVP_MD* MgfDigestOf(CK_RSA_PKCS_MGF_TYPE mgf) {
  switch (mgf) {
    case CKG_MGF1_SHA1:
      return EVP_sha1();
    case CKG_MGF1_SHA224:
      return EVP_sha224();
    case CKG_MGF1_SHA256:
      return EVP_sha256();
    case CKG_MGF1_SHA384:
      return EVP_sha384();
    case CKG_MGF1_SHA512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

void Pkcs1Type1(const std::uint8_t* message, std::size_t length, std::uint8_t* out, std::size_t k) {
  if (k < 11 || length > k - 11) Fail(CKR_DATA_LEN_RANGE);
  const std::size_t padding = k - 3 - length;
  out[0] = 0x00;
  out[1] = 0x01;
  std::memset(out + 2, 0xFF, padding);
  out[2 + padding] = 0x00;
  if (length != 0) std::memcpy(out + 3 + padding, message, length);
}

void PssEncode(const std::uint8_t* hash, std::size_t hashLength, const EVP_MD* md, const EVP_MD* mgf,
               std::size_t saltLength, std::size_t modulusBits, std::uint8_t* out, std::size_t k) {
  const std::size_t hLength = static_cast<std::size_t>(EVP_MD_get_size(md));
  const std::size_t emBits = modulusBits - 1;
  const std::size_t emLength = (emBits + 7) / 8;
  if (hashLength != hLength) Fail(CKR_DATA_LEN_RANGE);
  if (emLength > k || emLength < hLength + saltLength + 2) Fail(CKR_MECHANISM_PARAM_INVALID);
  Bytes salt(saltLength);
  if (saltLength != 0 && RAND_bytes(salt.data(), static_cast<int>(saltLength)) != 1) Fail(CKR_FUNCTION_FAILED);

  std::memset(out, 0, k);
  std::uint8_t* em = out + (k - emLength);
  const std::size_t dbLength = emLength - hLength - 1;
  std::uint8_t* h = em + dbLength;
  Hash(md, kZeros, sizeof kZeros, hash, hashLength, salt.data(), saltLength, h);
  em[dbLength - saltLength - 1] = 0x01;
  if (saltLength != 0) std::memcpy(em + dbLength - saltLength, salt.data(), saltLength);
  Mgf1Xor(mgf, h, hLength, em, dbLength);
  em[0] &= static_cast<std::uint8_t>(0xFF >> (8 * emLength - emBits));
  em[emLength - 1] = 0xBC;
}

bool PssVerify(const std::uint8_t* hash, std::size_t hashLength, const EVP_MD* md, const EVP_MD* mgf,
               std::size_t saltLength, std::size_t modulusBits, const std::uint8_t* block, std::size_t k) {
  const std::size_t hLength = static_cast<std::size_t>(EVP_MD_get_size(md));
  const std::size_t emBits = modulusBits - 1;
  const std::size_t emLength = (emBits + 7) / 8;
  if (hashLength != hLength || emLength > k || emLength < hLength + saltLength + 2) return false;
  for (std::size_t i = 0; i < k - emLength; ++i) {
    if (block[i] != 0) return false;
  }
  Bytes em(block + (k - emLength), block + k);
  const std::uint8_t topMask = static_cast<std::uint8_t>(0xFF >> (8 * emLength - emBits));
  if (em[emLength - 1] != 0xBC || (em[0] & ~topMask) != 0) return false;
  const std::size_t dbLength = emLength - hLength - 1;
  const std::uint8_t* h = em.data() + dbLength;
  Mgf1Xor(mgf, h, hLength, em.data(), dbLength);
  em[0] &= topMask;
  const std::size_t zeros = dbLength - saltLength - 1;
  for (std::size_t i = 0; i < zeros; ++i) {
    if (em[i] != 0) return false;
  }
  if (em[zeros] != 0x01) return false;
  std::uint8_t expected[EVP_MAX_MD_SIZE];
  Hash(md, kZeros, sizeof kZeros, hash, hashLength, em.data() + dbLength - saltLength, saltLength, expected);
  return CRYPTO_memcmp(expected, h, hLength) == 0;
}

void Pkcs1Type2Encode(const std::uint8_t* message, std::size_t length, std::uint8_t* out, std::size_t k) {
  if (k < 11 || length > k - 11) Fail(CKR_DATA_LEN_RANGE);
  const std::size_t padding = k - 3 - length;
  out[0] = 0x00;
  out[1] = 0x02;
  if (RAND_bytes(out + 2, static_cast<int>(padding)) != 1) Fail(CKR_FUNCTION_FAILED);
  for (std::size_t i = 2; i < 2 + padding; ++i) {
    // Zero bytes are drawn again: the padding holds none.
    while (out[i] == 0) {
      if (RAND_bytes(out + i, 1) != 1) Fail(CKR_FUNCTION_FAILED);
    }
  }
  out[2 + padding] = 0x00;
  if (length != 0) std::memcpy(out + 3 + padding, message, length);
}

void OaepEncode(const std::uint8_t* message, std::size_t length, std::uint8_t* out, std::size_t k, const EVP_MD* md,
                const EVP_MD* mgf, const std::uint8_t* label, std::size_t labelLength) {
  const std::size_t hLength = static_cast<std::size_t>(EVP_MD_get_size(md));
  if (k < 2 * hLength + 2 || length > k - 2 * hLength - 2) Fail(CKR_DATA_LEN_RANGE);
  std::memset(out, 0, k);
  std::uint8_t* seed = out + 1;
  std::uint8_t* db = out + 1 + hLength;
  const std::size_t dbLength = k - hLength - 1;
  Hash(md, label, labelLength, nullptr, 0, nullptr, 0, db);
  db[dbLength - length - 1] = 0x01;
  if (length != 0) std::memcpy(db + dbLength - length, message, length);
  if (RAND_bytes(seed, static_cast<int>(hLength)) != 1) Fail(CKR_FUNCTION_FAILED);
  Mgf1Xor(mgf, seed, hLength, db, dbLength);
  Mgf1Xor(mgf, db, dbLength, seed, hLength);
}

long Pkcs1Type2Decode(std::uint8_t* block, std::size_t k) {
  if (k < 11) return -1;
  unsigned good = IsZero(block[0]) & Equal(block[1], 2);
  unsigned foundZero = 0, zeroIndex = 0;
  FirstZero(block, 2, k, foundZero, zeroIndex);
  // At least 8 non-zero padding bytes: the separator is at index 10 or later.
  good &= foundZero & ~Less(zeroIndex, 10);
  const unsigned messageIndex = zeroIndex + 1;
  ShiftLeft(block, k, Select(good, messageIndex, 0));
  if (good == 0) return -1;
  return static_cast<long>(k - messageIndex);
}

long OaepDecode(std::uint8_t* block, std::size_t k, const EVP_MD* md, const EVP_MD* mgf, const std::uint8_t* label,
                std::size_t labelLength) {
  const std::size_t hLength = static_cast<std::size_t>(EVP_MD_get_size(md));
  if (k < 2 * hLength + 2) return -1;
  std::uint8_t* seed = block + 1;
  std::uint8_t* db = block + 1 + hLength;
  const std::size_t dbLength = k - hLength - 1;
  Mgf1Xor(mgf, db, dbLength, seed, hLength);
  Mgf1Xor(mgf, seed, hLength, db, dbLength);
  std::uint8_t labelHash[EVP_MAX_MD_SIZE];
  Hash(md, label, labelLength, nullptr, 0, nullptr, 0, labelHash);

  unsigned good = IsZero(block[0]) & IsZero(static_cast<unsigned>(CRYPTO_memcmp(db, labelHash, hLength)));
  unsigned foundOne = 0, oneIndex = 0, stray = 0;
  for (std::size_t i = hLength; i < dbLength; ++i) {
    const unsigned one = Equal(db[i], 1);
    const unsigned zero = IsZero(db[i]);
    stray |= ~foundOne & ~one & ~zero;
    oneIndex = Select(~foundOne & one, static_cast<unsigned>(i), oneIndex);
    foundOne |= one;
  }
  good &= foundOne & ~stray;
  const unsigned messageIndex = static_cast<unsigned>(1 + hLength) + oneIndex + 1;
  ShiftLeft(block, k, Select(good, messageIndex, 0));
  if (good == 0) return -1;
  return static_cast<long>(k - messageIndex);
}

}  // namespace p11
