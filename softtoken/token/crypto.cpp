/*
 * Wraps OpenSSL for the rest of the token: secret memory, random numbers and digests, cipher and
 * MAC streams, sealed blobs and RSA keys. Large secrets live in locked pages, while OpenSSL's own
 * key allocations are sent to its secure heap whenever a KeyAllocations scope is open on the
 * thread. That needs RouteKeyAllocations before OpenSSL's first allocation, and MapKeyHeap to
 * create the heap. Failures come back as false, an empty buffer or an invalid key; the page
 * allocator throws instead. Streams keep their context between calls and are usable only after a
 * successful Init.
 */
#include "token/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace sm::softtoken {
namespace {

// The clearing variant is used because these numbers can be private exponents and primes.
struct BnFree { void operator()(BIGNUM* b) const { BN_clear_free(b); } };
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree { void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); } };
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
struct CipherCtxFree { void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); } };
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The result is null when the allocation fails, so callers must test it before use.
Bn ToBn(ByteView v) {
  return Bn(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
}

const EVP_CIPHER* CipherFor(Family f, CipherMode mode) {
  switch (f) {
    case Family::kTdes2: return mode == CipherMode::kEcb ? EVP_des_ede_ecb() : EVP_des_ede_cbc();
    case Family::kTdes3: return mode == CipherMode::kEcb ? EVP_des_ede3_ecb() : EVP_des_ede3_cbc();
    case Family::kAes128: return mode == CipherMode::kEcb ? EVP_aes_128_ecb() : EVP_aes_128_cbc();
  }
  return nullptr;
}

// The key length alone picks AES-128 or AES-256. Null for another length makes GcmEncrypt and
// GcmDecrypt fail.
const EVP_CIPHER* GcmFor(std::size_t keyLength) {
  if (keyLength == 16) return EVP_aes_128_gcm();
  if (keyLength == 32) return EVP_aes_256_gcm();
  return nullptr;
}

}  // namespace

namespace {

// Under AddressSanitizer secrets come from the ordinary heap, so that its
// bounds and leak checks cover them; every other build maps pages.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHeapSecrets = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kHeapSecrets = true;
#else
constexpr bool kHeapSecrets = false;
#endif
#else
constexpr bool kHeapSecrets = false;
#endif

// With 4096-byte pages, 1 and 4096 both give 4096, and 4097 gives 8192.
std::size_t PageRound(std::size_t bytes) {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

bool SecretsInOwnPages() { return !kHeapSecrets; }

// Zero bytes still yields a real block, so the result is never null; running out of memory throws
// bad_alloc.
void* AllocateSecretPages(std::size_t bytes) {
  if constexpr (kHeapSecrets) return ::operator new(bytes == 0 ? 1 : bytes);
  const std::size_t length = PageRound(bytes == 0 ? 1 : bytes);
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Keeps the pages out of core dumps.
  madvise(p, length, MADV_DONTDUMP);
  // Best effort: with a small RLIMIT_MEMLOCK the pages stay swappable.
  mlock(p, length);
  return p;
}

// The size must be the one given to AllocateSecretPages, since the length to unmap is worked out
// from it again.
void FreeSecretPages(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if constexpr (kHeapSecrets) {
    OPENSSL_cleanse(p, bytes);
    ::operator delete(p);
    return;
  }
  const std::size_t length = PageRound(bytes == 0 ? 1 : bytes);
  // Clears the whole mapping, including the tail beyond the requested size, and must come before
  // the pages are unmapped.
  OPENSSL_cleanse(p, length);
  munmap(p, length);  // also ends the lock
}

namespace {

// The secure heap: 1 MiB (a held key with its contexts takes about 7 KiB, and
// the token holds at most 32), in blocks of at least 16 bytes; RSA key
// allocations take at most half of it.
constexpr std::size_t kKeyHeapSize = std::size_t{1} << 20;
// 524288 bytes. With 524000 in use, a request for 300 would pass the limit and goes to the
// ordinary heap instead.
constexpr std::size_t kKeyHeapBudget = kKeyHeapSize / 2;

bool gRouted = false;
std::once_flag gHeapOnce;
// How many KeyAllocations scopes this thread is inside.
thread_local int tKeyScopes = 0;

// Serves OpenSSL's allocations. The secure heap is used only inside a KeyAllocations scope, once
// the heap exists and while the budget lasts; otherwise, or if it is too fragmented, malloc takes
// over, so a key operation does not fail for want of secure memory.
void* KeyMalloc(std::size_t n, const char* file, int line) {
  if (tKeyScopes > 0 && CRYPTO_secure_malloc_initialized() == 1 && CRYPTO_secure_used() + n <= kKeyHeapBudget) {
    if (void* p = CRYPTO_secure_malloc(n, file, line)) return p;
  }
  return std::malloc(n);
}

// What is born in the secure heap stays there (CRYPTO_secure_free cleanses).
void KeyFree(void* p, const char* file, int line) {
  // The pointer decides, not the scope: a key is often freed long after the scope in which it was
  // made has ended.
  if (p != nullptr && CRYPTO_secure_allocated(p) == 1) {
    CRYPTO_secure_free(p, file, line);
  } else {
    std::free(p);
  }
}

// A block from the ordinary heap stays there even inside a scope. One from the secure heap moves
// to a new block, in the secure heap if the budget allows.
void* KeyRealloc(void* p, std::size_t n, const char* file, int line) {
  if (p == nullptr) return KeyMalloc(n, file, line);
  if (n == 0) {  // as CRYPTO_realloc: a free
    KeyFree(p, file, line);
    return nullptr;
  }
  if (CRYPTO_secure_allocated(p) != 1) return std::realloc(p, n);
  // The old block still counts as used at this point, so growing a block needs budget for both.
  void* q = CRYPTO_secure_used() + n <= kKeyHeapBudget ? CRYPTO_secure_malloc(n, file, line) : nullptr;
  if (q == nullptr) q = std::malloc(n);
  // As with realloc, the old block stays valid when no new one can be had.
  if (q == nullptr) return nullptr;
  // The actual size is that of the heap's block, not of the request: 20 bytes sit in a block of
  // 32, so growing to 100 copies 32. The minimum also covers shrinking.
  std::memcpy(q, p, std::min(n, CRYPTO_secure_actual_size(p)));
  CRYPTO_secure_free(p, file, line);
  return q;
}

}  // namespace

// OpenSSL accepts new memory functions only before its first allocation, so this has to run ahead
// of other OpenSSL use. If it is refused, the next call tries again.
bool RouteKeyAllocations() {
  if constexpr (kHeapSecrets) return false;
  if (!gRouted) gRouted = CRYPTO_set_mem_functions(KeyMalloc, KeyRealloc, KeyFree) == 1;
  return gRouted;
}

// Creates the heap once, however many threads call this. Until then KeyMalloc takes everything
// from the ordinary heap.
void MapKeyHeap() {
  if constexpr (kHeapSecrets) return;
  // 0 is a failure (the keys then stay on the ordinary heap); 2 means the
  // pages could not be locked, which RLIMIT_MEMLOCK decides, as for the
  // secret pages.
  std::call_once(gHeapOnce, [] { CRYPTO_secure_malloc_init(kKeyHeapSize, 16); });
}

// Needs both steps: the routing accepted and the heap created. Single allocations may still fall
// back to malloc when the budget is spent.
bool KeyAllocationsSecret() { return gRouted && CRYPTO_secure_malloc_initialized() == 1; }

// A count and not a flag, so scopes can nest: OpenSSL allocations return to the ordinary heap only
// when the outermost one ends. Being per thread, it leaves other threads alone.
KeyAllocations::KeyAllocations() { ++tKeyScopes; }
KeyAllocations::~KeyAllocations() { --tKeyScopes; }

void LockedBytes::Wipe() {
  // Must come before clear(), which only resets the size and would leave the old bytes in the
  // buffer.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

bool RandomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return true;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::array<std::uint8_t, 32> Sha256(ByteView data) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

// The contents are compared in constant time, but a difference in length returns at once.
bool EqualConstantTime(ByteView a, ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// PBKDF2 with HMAC-SHA-256. A failure gives an empty buffer, so callers must check for that before
// they use the key.
LockedBytes Pbkdf2(ByteView secret, ByteView salt, unsigned iterations, std::size_t length) {
  LockedBytes out(length);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(secret.data()), static_cast<int>(secret.size()),
                        salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations),
                        EVP_sha256(), static_cast<int>(length), out.data()) != 1) {
    return {};
  }
  return out;
}

// The argument is a code and not a length: 0x02 stands for the family with 24-byte keys.
std::optional<Family> FamilyFromBits(std::uint16_t bits) {
  switch (bits) {
    case 0x01: return Family::kTdes2;
    case 0x02: return Family::kTdes3;
    case 0x100: return Family::kAes128;
    default: return std::nullopt;
  }
}

// Two-key TDES has 16 bytes because its third key is the first one again.
std::size_t KeyLength(Family f) { return f == Family::kTdes3 ? 24 : 16; }
std::size_t BlockLength(Family f) { return f == Family::kAes128 ? 16 : 8; }

bool CipherStream::Init(Family family, ByteView key, CipherMode mode, bool encrypt) {
  // The old context goes first, so a failed Init leaves the stream inactive and not running on the
  // previous key.
  ctx_.reset();
  if (key.size() != KeyLength(family)) return false;
  std::unique_ptr<EVP_CIPHER_CTX, Free> ctx(EVP_CIPHER_CTX_new());
  // CBC starts from a zero IV; ECB does not use it.
  static const std::uint8_t kZeroIv[16] = {};
  if (!ctx || EVP_CipherInit_ex(ctx.get(), CipherFor(family, mode), nullptr, key.data(), kZeroIv,
                                encrypt ? 1 : 0) != 1) {
    return false;
  }
  // Without padding the output is as long as the input and nothing is held back for a final call,
  // which Update relies on.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  block_ = BlockLength(family);
  ctx_ = std::move(ctx);
  return true;
}

// The context carries the CBC chain from one call to the next, so data split at block boundaries
// gives the same result as one call. The output must be exactly as long as the input.
bool CipherStream::Update(ByteView in, std::span<std::uint8_t> out) {
  if (!ctx_ || out.size() != in.size() || in.size() % block_ != 0) return false;
  if (in.empty()) return true;
  int outLen = 0;
  return EVP_CipherUpdate(ctx_.get(), out.data(), &outLen, in.data(), static_cast<int>(in.size())) == 1 &&
         static_cast<std::size_t>(outLen) == in.size();
}

// Uses a fresh stream for each call, so no chaining state is left over from an earlier one.
bool CbcZeroIv(Family family, ByteView key, bool encrypt, ByteView in, std::span<std::uint8_t> out) {
  CipherStream s;
  return s.Init(family, key, CipherMode::kCbc, encrypt) && s.Update(in, out);
}

bool CmacStream::Init(Family family, ByteView key) {
  ctx_.reset();
  if (key.size() != KeyLength(family)) return false;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  if (mac == nullptr) return false;
  std::unique_ptr<EVP_MAC_CTX, Free> ctx(EVP_MAC_CTX_new(mac));
  // The new context holds its own reference to the algorithm, so this one can be released right
  // away.
  EVP_MAC_free(mac);
  if (!ctx) return false;
  // OpenSSL's CMAC is chosen by the name of the CBC cipher it builds on.
  const char* cipher = family == Family::kAes128 ? "AES-128-CBC"
                       : family == Family::kTdes3 ? "DES-EDE3-CBC"
                                                  : "DES-EDE-CBC";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(cipher), 0),
      OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return false;
  ctx_ = std::move(ctx);
  return true;
}

bool CmacStream::Update(ByteView in) {
  return ctx_ && (in.empty() || EVP_MAC_update(ctx_.get(), in.data(), in.size()) == 1);
}

bool CmacStream::Final(Bytes& tag) {
  if (!ctx_) return false;
  // Sized for the largest block, then cut to what OpenSSL reports: 16 bytes for AES, 8 for TDES.
  tag.assign(EVP_MAX_BLOCK_LENGTH, 0);
  std::size_t len = 0;
  const bool ok = EVP_MAC_final(ctx_.get(), tag.data(), &len, tag.size()) == 1;
  // Dropped whether or not the tag was made, so the next message needs Init.
  ctx_.reset();
  tag.resize(ok ? len : 0);
  return ok;
}

bool GcmEncrypt(ByteView key, ByteView nonce, ByteView aad, ByteView plain,
                std::span<std::uint8_t> cipher, std::span<std::uint8_t> tag) {
  const EVP_CIPHER* c = GcmFor(key.size());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: the sizes are checked before OpenSSL touches the buffers, the associated
  // data goes in before the plaintext, and the tag exists only after the final call. Empty parts
  // are skipped.
  if (c == nullptr || !ctx || nonce.size() != 12 || cipher.size() != plain.size() || tag.size() != 16 ||
      EVP_EncryptInit_ex(ctx.get(), c, nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!plain.empty() && EVP_EncryptUpdate(ctx.get(), cipher.data(), &len, plain.data(),
                                           static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), cipher.data() + plain.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1) {
    return false;
  }
  return true;
}

bool GcmDecrypt(ByteView key, ByteView nonce, ByteView aad, ByteView cipher, ByteView tag,
                std::span<std::uint8_t> plain) {
  const EVP_CIPHER* c = GcmFor(key.size());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::uint8_t tagCopy[16];
  if (tag.size() != 16) return false;
  // The control call below takes a pointer to writable memory, and the tag arrives as a read-only
  // view.
  std::memcpy(tagCopy, tag.data(), 16);
  if (c == nullptr || !ctx || nonce.size() != 12 || cipher.size() != plain.size() ||
      EVP_DecryptInit_ex(ctx.get(), c, nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!cipher.empty() && EVP_DecryptUpdate(ctx.get(), plain.data(), &len, cipher.data(),
                                            static_cast<int>(cipher.size())) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tagCopy) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + cipher.size(), &len) != 1) {
    // GCM writes the plaintext before the tag is checked, so on failure it is wiped and the caller
    // never sees unauthenticated bytes.
    if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
    return false;
  }
  return true;
}

// Writes a 12-byte random nonce, the ciphertext and a 16-byte tag, so 100 bytes of plaintext give
// 128. The nonce is new for each call, as GCM needs under a repeated key. The output may be used
// only if the result is true.
bool Seal(ByteView key, ByteView aad, ByteView plain, Bytes& out) {
  out.assign(12 + plain.size() + 16, 0);
  std::span<std::uint8_t> all(out);
  return RandomBytes(all.first(12)) &&
         GcmEncrypt(key, all.first(12), aad, plain, all.subspan(12, plain.size()), all.last(16));
}

bool Open(ByteView key, ByteView aad, ByteView sealed, LockedBytes& plain) {
  // 28 bytes are the nonce and the tag alone, which is a valid seal of an empty plaintext.
  if (sealed.size() < 28) return false;
  plain = LockedBytes(sealed.size() - 28);
  if (!GcmDecrypt(key, sealed.first(12), aad, sealed.subspan(12, plain.size()), sealed.last(16), plain.span())) {
    plain.Wipe();
    return false;
  }
  return true;
}

// Writes a big-endian number into a field of fixed width: 00 01 02 in a field of four bytes gives
// 00 00 01 02. Leading zeros do not count against the width. The field is cleared first, so it
// must not overlap the value.
bool PutRightAligned(ByteView value, std::span<std::uint8_t> field) {
  const ByteView v = StripLeadingZeros(value);
  if (v.size() > field.size()) return false;
  std::memset(field.data(), 0, field.size());
  // An empty value may have no storage at all: memcpy takes no null pointer.
  if (!v.empty()) std::memcpy(field.data() + field.size() - v.size(), v.data(), v.size());
  return true;
}

// A field of zeros gives an empty view, not a single zero byte.
ByteView StripLeadingZeros(ByteView field) {
  std::size_t i = 0;
  while (i < field.size() && field[i] == 0) ++i;
  return field.subspan(i);
}

// On failure the returned key holds nothing, which callers find out through valid().
RsaKey RsaKey::Generate(unsigned bits) {
  const KeyAllocations secret;
  RsaKey k;
  k.pkey_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits)));
  k.private_ = k.pkey_ != nullptr;
  return k;
}

// Builds a key from its numbers, public from n and e alone or private from all eight. If any step
// fails the result is an invalid key.
RsaKey RsaKey::FromComponents(const RsaComponents& c) {
  // A private key's numbers, and the parameters they pass through, go to
  // the secure heap; a public key's need not.
  std::optional<KeyAllocations> secret;
  if (c.hasPrivate()) secret.emplace();
  RsaKey k;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld) return k;
  // The builder stores pointers to these numbers and reads them in OSSL_PARAM_BLD_to_param, so
  // they must live until then. The vector may grow, since it moves the owners and not the numbers.
  std::vector<Bn> keep;
  auto push = [&](const char* name, ByteView v) {
    keep.push_back(ToBn(v));
    return keep.back() && OSSL_PARAM_BLD_push_BN(bld.get(), name, keep.back().get()) == 1;
  };
  bool ok = push(OSSL_PKEY_PARAM_RSA_N, c.n) && push(OSSL_PKEY_PARAM_RSA_E, c.e);
  if (c.hasPrivate()) {
    ok = ok && push(OSSL_PKEY_PARAM_RSA_D, c.d.view()) && push(OSSL_PKEY_PARAM_RSA_FACTOR1, c.p.view()) &&
         push(OSSL_PKEY_PARAM_RSA_FACTOR2, c.q.view()) && push(OSSL_PKEY_PARAM_RSA_EXPONENT1, c.dp.view()) &&
         push(OSSL_PKEY_PARAM_RSA_EXPONENT2, c.dq.view()) && push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, c.qinv.view());
  }
  if (!ok) return k;
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, c.hasPrivate() ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    return k;
  }
  k.pkey_.reset(pkey);
  k.private_ = c.hasPrivate();
  return k;
}

unsigned RsaKey::bits() const { return pkey_ ? static_cast<unsigned>(EVP_PKEY_get_bits(pkey_.get())) : 0; }

std::optional<RsaComponents> RsaKey::Components() const {
  if (!pkey_) return std::nullopt;
  std::optional<KeyAllocations> secret;
  if (private_) secret.emplace();
  auto get = [&](const char* name, std::vector<std::uint8_t>& out) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(pkey_.get(), name, &raw) != 1) return false;
    Bn bn(raw);
    // BN_num_bytes drops leading zeros, so a component can come out shorter than its usual width.
    out.assign(static_cast<std::size_t>(BN_num_bytes(bn.get())), 0);
    BN_bn2bin(bn.get(), out.data());
    return true;
  };
  auto getSecret = [&](const char* name, LockedBytes& out) {
    std::vector<std::uint8_t> tmp;
    const bool ok = get(name, tmp);
    out = LockedBytes(tmp);
    // The number passes through an ordinary vector on its way to the locked buffer, so that copy
    // is wiped, also when the read failed.
    if (!tmp.empty()) OPENSSL_cleanse(tmp.data(), tmp.size());
    return ok;
  };
  RsaComponents c;
  if (!get(OSSL_PKEY_PARAM_RSA_N, c.n) || !get(OSSL_PKEY_PARAM_RSA_E, c.e)) return std::nullopt;
  if (private_ &&
      (!getSecret(OSSL_PKEY_PARAM_RSA_D, c.d) || !getSecret(OSSL_PKEY_PARAM_RSA_FACTOR1, c.p) ||
       !getSecret(OSSL_PKEY_PARAM_RSA_FACTOR2, c.q) || !getSecret(OSSL_PKEY_PARAM_RSA_EXPONENT1, c.dp) ||
       !getSecret(OSSL_PKEY_PARAM_RSA_EXPONENT2, c.dq) || !getSecret(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, c.qinv))) {
    return std::nullopt;
  }
  return c;
}

// Caches the modulus and its length for Raw. Requires pkey_ to be set, which Raw checks first.
bool RsaKey::PrepareRaw() const {
  if (size_ != 0) return true;
  const auto k = static_cast<std::size_t>(EVP_PKEY_get_size(pkey_.get()));
  if (k == 0 || k > modulus_.size()) return false;
  BIGNUM* rawN = nullptr;
  if (EVP_PKEY_get_bn_param(pkey_.get(), OSSL_PKEY_PARAM_RSA_N, &rawN) != 1) return false;
  Bn n(rawN);
  // Padded with zeros in front to the full array, so that Raw can compare it byte by byte with an
  // operand of the same width.
  if (BN_bn2binpad(n.get(), modulus_.data(), static_cast<int>(modulus_.size())) < 0) return false;
  // Set last, because a nonzero size_ marks the modulus as ready.
  size_ = k;
  return true;
}

// Does the bare modular calculation with either half of the key. Operand and result are 128 bytes,
// and shorter moduli are padded in front.
RsaKey::RawResult RsaKey::Raw(bool isPrivate, ByteView in, std::span<std::uint8_t> out) const {
  if (!pkey_ || (isPrivate && !private_) || in.size() != 128 || out.size() != 128) return RawResult::kFailed;
  // OpenSSL makes the Montgomery forms of the primes and the blinding on
  // the first private operation and keeps them with the key.
  std::optional<KeyAllocations> secret;
  if (isPrivate) secret.emplace();
  if (!PrepareRaw()) return RawResult::kFailed;
  // Both are 128 big-endian bytes: the byte order is the numeric order.
  if (std::memcmp(in.data(), modulus_.data(), modulus_.size()) >= 0) return RawResult::kNotBelowModulus;
  // One context is kept for each direction, so its setup is done once per key. It is stored only
  // when fully set up, so a failed attempt is made anew next time.
  auto& ctx = isPrivate ? rawPrivate_ : rawPublic_;
  if (!ctx) {
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> fresh(EVP_PKEY_CTX_new(pkey_.get(), nullptr));
    if (!fresh) return RawResult::kFailed;
    const int init = isPrivate ? EVP_PKEY_decrypt_init(fresh.get()) : EVP_PKEY_encrypt_init(fresh.get());
    if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(fresh.get(), RSA_NO_PADDING) != 1) return RawResult::kFailed;
    ctx = std::move(fresh);
  }
  std::uint8_t result[128];
  std::size_t len = sizeof result;
  // For a 1000-bit modulus size_ is 125, so the first 3 of the 128 bytes are left out.
  const ByteView operand = in.last(size_);  // x < n, so the bytes in front are zero
  const int rc = isPrivate ? EVP_PKEY_decrypt(ctx.get(), result, &len, operand.data(), operand.size())
                           : EVP_PKEY_encrypt(ctx.get(), result, &len, operand.data(), operand.size());
  if (rc != 1 || len > 128) {
    OPENSSL_cleanse(result, sizeof result);
    return RawResult::kFailed;
  }
  const bool ok = PutRightAligned(ByteView(result, len), out);
  // The local buffer may hold the result of a private operation, so it is cleared on success as
  // well as on failure.
  OPENSSL_cleanse(result, sizeof result);
  return ok ? RawResult::kOk : RawResult::kFailed;
}

RsaKey::RawResult RsaKey::RawPublic(ByteView in, std::span<std::uint8_t> out) const { return Raw(false, in, out); }
RsaKey::RawResult RsaKey::RawPrivate(ByteView in, std::span<std::uint8_t> out) const { return Raw(true, in, out); }

bool RsaKey::OaepEncrypt(ByteView plain, Bytes& cipher) const {
  PkeyCtx ctx(pkey_ ? EVP_PKEY_CTX_new(pkey_.get(), nullptr) : nullptr);
  // SHA-256 serves both as the OAEP hash and in the mask generation; OaepDecrypt must be set the
  // same way or the blobs do not open.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1) {
    return false;
  }
  std::size_t len = 0;
  // The first call only asks for the output length; the second one encrypts.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plain.data(), plain.size()) != 1) return false;
  Bytes out(len);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, plain.data(), plain.size()) != 1) return false;
  out.resize(len);
  // Right-align into the modulus width so that a short result keeps its size.
  const auto k = static_cast<std::size_t>(EVP_PKEY_get_size(pkey_.get()));
  cipher.assign(k, 0);
  return PutRightAligned(out, cipher);
}

bool RsaKey::OaepDecrypt(ByteView cipher, LockedBytes& plain) const {
  const KeyAllocations secret;
  PkeyCtx ctx(pkey_ && private_ ? EVP_PKEY_CTX_new(pkey_.get(), nullptr) : nullptr);
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1) {
    return false;
  }
  const auto k = static_cast<std::size_t>(EVP_PKEY_get_size(pkey_.get()));
  if (cipher.size() < k) return false;
  // The block is taken from the right end of the field: with a 125-byte modulus, a 128-byte blob
  // gives its last 125 bytes.
  const ByteView c = cipher.last(k);
  // OAEP plaintext is always shorter than the modulus, so k bytes are enough. The caller gets a
  // copy cut to the real length, and plain is left alone on failure.
  LockedBytes out(k);
  std::size_t len = out.size();
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, c.data(), c.size()) != 1) return false;
  plain = LockedBytes(out.view().first(len));
  return true;
}

}  // namespace sm::softtoken
