/*
 * Turns keys into byte strings and back: symmetric keys as key plus check value, RSA keys as
 * fixed-offset blobs or a sealed token form. A symmetric key is wrapped by encrypting its clear
 * blob in CBC, and unwrapping runs the same steps backwards, so the check value is what exposes a
 * wrong wrapping key. An RSA private key is packed into a fixed payload and sealed with AES-GCM,
 * then authenticated, unpacked and checked on the way back. Failure is reported as an empty or
 * invalid result, which callers must test. No state is kept between calls.
 */
#include "token/blobs.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "base/byte_order.h"

namespace sm::softtoken {
namespace {

struct BnFree { void operator()(BIGNUM* b) const { BN_free(b); } };
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Counts significant bits, ignoring leading zero bytes: 01 00 01 gives 2 * 8 for the lower bytes
// plus 1 for the top one, 17. Zero or empty input gives 0.
unsigned NumBits(ByteView v) {
  const ByteView s = StripLeadingZeros(v);
  if (s.empty()) return 0;
  unsigned bits = static_cast<unsigned>(s.size() - 1) * 8;
  for (std::uint8_t top = s[0]; top != 0; top >>= 1) ++bits;
  return bits;
}

// Has OpenSSL check the whole key pair, or just the public half. The result is compared with 1
// because these calls can also return negative values, which must count as failure. The optional
// is declared before ctx, so it outlives the context it covers.
bool CheckKey(const RsaKey& key, bool privateKey) {
  if (!key.valid()) return false;
  std::optional<KeyAllocations> secret;
  if (privateKey) secret.emplace();
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                   EVP_PKEY_CTX_free);
  return ctx && (privateKey ? EVP_PKEY_check(ctx.get()) : EVP_PKEY_public_check(ctx.get())) == 1;
}

// Private payload layout: n 128 | e 4 | d 128 | p q dp dq qinv 64 each.
struct Field { std::size_t offset, width; };
// Each offset is the previous offset plus its width, ending at 516 + 64 = 580,
// kPrivatePayloadLength. A change to one width moves every later field and makes stored payloads
// unreadable.
constexpr Field kPayN{0, 128}, kPayE{128, 4}, kPayD{132, 128}, kPayP{260, 64}, kPayQ{324, 64},
    kPayDp{388, 64}, kPayDq{452, 64}, kPayQinv{516, 64};

// RsaPrivateKeyBlob layout.
constexpr Field kBlobN{4, 128}, kBlobE{132, 128}, kBlobD{260, 128}, kBlobP{388, 64}, kBlobQ{452, 64},
    kBlobDp{516, 64}, kBlobDq{580, 64}, kBlobQinv{644, 64};

ByteView At(ByteView b, Field f) { return b.subspan(f.offset, f.width); }
std::span<std::uint8_t> At(std::span<std::uint8_t> b, Field f) { return b.subspan(f.offset, f.width); }

// A field of zeros becomes an empty value, which PrivateKeyFromBlob relies on to spot absent
// parts.
LockedBytes Secret(ByteView v) { return LockedBytes(StripLeadingZeros(v)); }

}  // namespace

// Accepts exactly one form bit; a combination such as 0x30 is refused.
bool IsKeyForm(std::uint16_t form) {
  return form == kFormClear || form == kFormUnderWorkingKey || form == kFormRsa || form == kFormUnderKek;
}

// Bytes 0..31 of the derived 64 are hashed into the verifier and bytes 32..63 become the wrapping
// key, so storing the verifier does not disclose that key. If derivation fails both members stay
// empty; callers must treat an empty verifier as failure before comparing it.
PinSecrets DerivePinSecrets(ByteView secret, ByteView salt, unsigned iterations) {
  PinSecrets out;
  const LockedBytes k = Pbkdf2(secret, salt, iterations, 64);
  if (k.size() != 64) return out;
  const auto v = Sha256(k.view().first(32));
  out.verifier.assign(v.begin(), v.end());
  out.wrapKey = LockedBytes(k.view().subspan(32));
  return out;
}

// Draws random bytes until they make an acceptable key; an empty result means the random source
// failed. AES keys are taken as drawn.
LockedBytes NewSymmetricKey(Family f) {
  LockedBytes key(KeyLength(f));
  for (;;) {
    if (!RandomBytes(key.span())) return {};
    if (f == Family::kAes128) return key;
    // DES keys: odd parity in every byte, and distinct 8-byte parts, so
    // that triple DES never collapses into single DES.
    for (std::size_t i = 0; i < key.size(); ++i) {
      std::uint8_t b = key.data()[i] & 0xFE;
      // The low bit is the parity bit, cleared just above, and is set when the other seven hold an
      // even number of ones: 0x06 has two, so it becomes 0x07, while 0x02 has one and stays.
      b |= static_cast<std::uint8_t>((__builtin_popcount(b) & 1) == 0);
      key.data()[i] = b;
    }
    const std::uint8_t* k = key.data();
    // Compared after the parity step, because parts that differed only in low bits (0x06 and 0x07)
    // are equal by now. Equal neighbours would cancel two of the three DES stages. A 16-byte key
    // has just one pair to compare.
    const bool distinct = std::memcmp(k, k + 8, 8) != 0 && (key.size() == 16 || std::memcmp(k + 8, k + 16, 8) != 0);
    if (distinct) return key;
  }
}

// The label is hashed without its terminating zero. `n` must not exceed 32, the digest's length,
// since it is not checked here.
Bytes CheckValue(ByteView key, std::size_t n) {
  static const char kLabel[] = "smtokend kcv";
  Bytes in(kLabel, kLabel + sizeof kLabel - 1);
  in.insert(in.end(), key.begin(), key.end());
  const auto d = Sha256(in);
  // This buffer held a copy of the key.
  OPENSSL_cleanse(in.data(), in.size());
  return Bytes(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
}

// The check value is as long as the key, so a 16-byte key gives 32 bytes and a 24-byte key 48.
// Keys over 32 bytes do not fit this scheme, as CheckValue has no more digest to give.
Bytes ClearBlob(ByteView key) {
  Bytes blob(key.begin(), key.end());
  const Bytes kcv = CheckValue(key, key.size());
  blob.insert(blob.end(), kcv.begin(), kcv.end());
  return blob;
}

// The exact length test comes first because the splits below assume both halves are there.
LockedBytes OpenClearBlob(ByteView blob, std::size_t keyLength) {
  if (blob.size() != 2 * keyLength) return {};
  const ByteView key = blob.first(keyLength);
  if (!EqualConstantTime(CheckValue(key, keyLength), blob.subspan(keyLength))) return {};
  return LockedBytes(key);
}

// No padding is needed: twice a 16- or 24-byte key is a whole number of 8-byte and 16-byte blocks.
Bytes WrapBlob(Family wrapFamily, ByteView wrapKey, ByteView key) {
  LockedBytes plain(ClearBlob(key));
  Bytes blob(plain.size());
  if (!CbcZeroIv(wrapFamily, wrapKey, true, plain.view(), blob)) return {};
  return blob;
}

LockedBytes UnwrapBlob(Family wrapFamily, ByteView wrapKey, ByteView blob, std::size_t keyLength) {
  LockedBytes plain(blob.size());
  // The length is tested before decrypting, so input and output sizes agree. CBC itself detects no
  // wrong key or altered data; OpenClearBlob does.
  if (blob.size() != 2 * keyLength || !CbcZeroIv(wrapFamily, wrapKey, false, blob, plain.span())) return {};
  return OpenClearBlob(plain.view(), keyLength);
}

// Lays out bits 4 | n 128 | e 128, with the numbers right-aligned behind zeros. `bits` is stored
// as given; PublicKeyFromBlob is where it is compared with the modulus.
Bytes PublicBlob(unsigned bits, ByteView n, ByteView e) {
  Bytes blob(kRsaPublicBlobLength, 0);
  StoreU32(blob.data(), bits);
  std::span<std::uint8_t> b(blob);
  if (!PutRightAligned(n, b.subspan(4, 128)) || !PutRightAligned(e, b.subspan(132, 128))) return {};
  return blob;
}

RsaKey PublicKeyFromBlob(ByteView blob) {
  if (blob.size() != kRsaPublicBlobLength) return {};
  const unsigned bits = LoadU32(blob.data());
  RsaComponents c;
  const ByteView n = StripLeadingZeros(blob.subspan(4, 128)), e = StripLeadingZeros(blob.subspan(132, 128));
  // The declared size must match the modulus exactly: 1024 is accepted only if the top bit of the
  // 128-byte field is set. An even exponent can never be a valid RSA one.
  if (bits == 0 || bits > 1024 || NumBits(n) != bits || e.empty() || (e.back() & 1) == 0) return {};
  c.n.assign(n.begin(), n.end());
  c.e.assign(e.begin(), e.end());
  RsaKey key = RsaKey::FromComponents(c);
  return CheckKey(key, false) ? std::move(key) : RsaKey{};
}

// Goes through the blob form so that the size, exponent and OpenSSL checks exist in one place.
RsaKey PublicKeyFromParts(unsigned bits, ByteView n, ByteView e) {
  if (StripLeadingZeros(n).empty() || StripLeadingZeros(e).empty()) return {};
  const Bytes blob = PublicBlob(bits, n, e);
  return blob.empty() ? RsaKey{} : PublicKeyFromBlob(blob);
}

// Needs a key with its private parts. The last field ends at 644 + 64 = 708, the blob's length.
Bytes PrivateBlob(const RsaKey& key) {
  const auto c = key.Components();
  if (!c || !c->hasPrivate()) return {};
  Bytes blob(kRsaPrivateBlobLength, 0);
  StoreU32(blob.data(), key.bits());
  std::span<std::uint8_t> b(blob);
  const bool ok = PutRightAligned(c->n, At(b, kBlobN)) && PutRightAligned(c->e, At(b, kBlobE)) &&
                  PutRightAligned(c->d.view(), At(b, kBlobD)) && PutRightAligned(c->p.view(), At(b, kBlobP)) &&
                  PutRightAligned(c->q.view(), At(b, kBlobQ)) && PutRightAligned(c->dp.view(), At(b, kBlobDp)) &&
                  PutRightAligned(c->dq.view(), At(b, kBlobDq)) && PutRightAligned(c->qinv.view(), At(b, kBlobQinv));
  if (!ok) {
    // A later field can fail after earlier private ones were already copied in.
    OPENSSL_cleanse(blob.data(), blob.size());
    return {};
  }
  return blob;
}

RsaKey PrivateKeyFromBlob(ByteView blob) {
  if (blob.size() != kRsaPrivateBlobLength) return {};
  const unsigned bits = LoadU32(blob.data());
  RsaComponents c;
  const ByteView n = StripLeadingZeros(At(blob, kBlobN)), e = StripLeadingZeros(At(blob, kBlobE));
  // The exponent must fit the 4 bytes the token keeps for it.
  if (bits == 0 || bits > 1024 || NumBits(n) != bits || e.empty() || e.size() > 4) return {};
  c.n.assign(n.begin(), n.end());
  c.e.assign(e.begin(), e.end());
  c.d = Secret(At(blob, kBlobD));
  c.p = Secret(At(blob, kBlobP));
  c.q = Secret(At(blob, kBlobQ));
  c.dp = Secret(At(blob, kBlobDp));
  c.dq = Secret(At(blob, kBlobDq));
  c.qinv = Secret(At(blob, kBlobQinv));
  // All the CRT values must be supplied; none is recomputed from the others.
  if (c.d.empty() || c.p.empty() || c.q.empty() || c.dp.empty() || c.dq.empty() || c.qinv.empty()) return {};
  RsaKey key = RsaKey::FromComponents(c);
  return CheckKey(key, true) ? std::move(key) : RsaKey{};
}

LockedBytes PackPrivate(const RsaComponents& c) {
  LockedBytes p(kPrivatePayloadLength);
  std::span<std::uint8_t> b = p.span();
  // Short numbers leave bytes on their left, which must be zero for UnpackPrivate to strip them.
  std::memset(b.data(), 0, b.size());
  const bool ok = PutRightAligned(c.n, At(b, kPayN)) && PutRightAligned(c.e, At(b, kPayE)) &&
                  PutRightAligned(c.d.view(), At(b, kPayD)) && PutRightAligned(c.p.view(), At(b, kPayP)) &&
                  PutRightAligned(c.q.view(), At(b, kPayQ)) && PutRightAligned(c.dp.view(), At(b, kPayDp)) &&
                  PutRightAligned(c.dq.view(), At(b, kPayDq)) && PutRightAligned(c.qinv.view(), At(b, kPayQinv));
  return ok ? p : LockedBytes{};
}

// Checks only the length; the numbers themselves are checked by OpenTokenForm.
RsaKey UnpackPrivate(ByteView payload) {
  if (payload.size() != kPrivatePayloadLength) return {};
  RsaComponents c;
  const ByteView n = StripLeadingZeros(At(payload, kPayN)), e = StripLeadingZeros(At(payload, kPayE));
  c.n.assign(n.begin(), n.end());
  c.e.assign(e.begin(), e.end());
  c.d = Secret(At(payload, kPayD));
  c.p = Secret(At(payload, kPayP));
  c.q = Secret(At(payload, kPayQ));
  c.dp = Secret(At(payload, kPayDp));
  c.dq = Secret(At(payload, kPayDq));
  c.qinv = Secret(At(payload, kPayQinv));
  return RsaKey::FromComponents(c);
}

// Token form: magic 4 | bits 4 | nonce 12 | AES-GCM(payload) 580 | tag 16 |
// zero 104. The first 8 bytes are authenticated too.
Bytes SealTokenForm(const RsaKey& key, ByteView wrapKey, std::uint32_t magic) {
  const auto c = key.Components();
  if (!c || !c->hasPrivate()) return {};
  const LockedBytes payload = PackPrivate(*c);
  if (payload.empty()) return {};
  Bytes blob(kRsaTokenFormLength, 0);
  std::span<std::uint8_t> b(blob);
  StoreU32(blob.data(), magic);
  StoreU32(blob.data() + 4, key.bits());
  // The magic and bits are written before this point because they are the authenticated data. The
  // nonce is drawn anew for each seal, as GCM must not repeat one under the same key.
  if (!RandomBytes(b.subspan(8, 12)) ||
      !GcmEncrypt(wrapKey, b.subspan(8, 12), b.first(8), payload.view(), b.subspan(20, kPrivatePayloadLength),
                  b.subspan(20 + kPrivatePayloadLength, 16))) {
    return {};
  }
  return blob;
}

RsaKey OpenTokenForm(ByteView blob, ByteView wrapKey, std::uint32_t magic) {
  // The magic keeps the two kinds of sealed key apart, and since it is also authenticated,
  // changing it in the blob makes decryption fail.
  if (blob.size() != kRsaTokenFormLength || LoadU32(blob.data()) != magic) return {};
  LockedBytes payload(kPrivatePayloadLength);
  if (!GcmDecrypt(wrapKey, blob.subspan(8, 12), blob.first(8), blob.subspan(20, kPrivatePayloadLength),
                  blob.subspan(20 + kPrivatePayloadLength, 16), payload.span())) {
    return {};
  }
  RsaKey key = UnpackPrivate(payload.view());
  return CheckKey(key, true) ? std::move(key) : RsaKey{};
}

// Encrypts one ECB block per cipher and compares it with the published result; decryption is not
// exercised.
bool SelfTestCiphers() {
  struct Vector {
    Family family;
    const char* key;
    const char* plain;
    const char* cipher;
  };
  // FIPS 197 appendix C.1; NIST SP 800-67 appendix B (three-key TDEA).
  static const Vector kVectors[] = {
      {Family::kAes128, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {Family::kTdes3, "0123456789abcdef23456789abcdef01456789abcdef0123", "5468652071756663",
       "a826fd8ce53b855f"},
  };
  auto hex = [](const char* s) {
    Bytes out;
    for (; s[0] && s[1]; s += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(s, 2), nullptr, 16)));
    return out;
  };
  for (const Vector& v : kVectors) {
    const Bytes key = hex(v.key), plain = hex(v.plain), cipher = hex(v.cipher);
    Bytes out(plain.size());
    CipherStream s;
    if (!s.Init(v.family, key, CipherMode::kEcb, true) || !s.Update(plain, out) || out != cipher) return false;
  }
  return true;
}

}  // namespace sm::softtoken
