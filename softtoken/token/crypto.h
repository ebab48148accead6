// The token's cryptography, on OpenSSL 3's EVP interfaces.
//
// Every function reports failure by its return value (false, or an empty
// object); none throws for a cryptographic failure. Secrets handed in are
// not copied except into OpenSSL's own contexts; buffers the caller owns are
// the caller's to cleanse.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace sm::softtoken {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Memory for secrets: whole pages of their own, kept out of core dumps
// (MADV_DONTDUMP) and locked in RAM where RLIMIT_MEMLOCK allows (a failed
// mlock is not an error: the pages are then only kept out of dumps). The
// bytes are cleansed before the pages go back. Throws std::bad_alloc when
// no pages can be mapped.
void* AllocateSecretPages(std::size_t bytes);
void FreeSecretPages(void* p, std::size_t bytes) noexcept;
// False in AddressSanitizer builds, which keep secrets on the ordinary heap
// so that its bounds and leak checks cover them.
bool SecretsInOwnPages();

// OpenSSL's own allocations for private RSA keys: the numbers of a key
// object, the Montgomery forms of its primes and its blinding, which OpenSSL
// makes on a key's first operation and keeps with it. While a private key is
// built or used (RsaKey does that itself) OpenSSL allocates from its secure
// heap (CRYPTO_secure_malloc_init: pages of their own, MADV_DONTDUMP, locked
// where RLIMIT_MEMLOCK allows, cleansed when freed) instead of the ordinary
// heap, which it neither locks nor cleanses everywhere. At most half of the
// secure heap is used this way, so that OpenSSL's own users of it (its random
// generators) always find room; past that, and in AddressSanitizer builds,
// allocations stay on the ordinary heap.
//
// RouteKeyAllocations must run before OpenSSL's first allocation in the
// process (first thing in main): it installs the allocation functions that
// do this, and returns false when it is too late. MapKeyHeap maps the heap
// (once; after any fork, since a child does not inherit memory locks).
// KeyAllocationsSecret says whether both happened.
bool RouteKeyAllocations();
void MapKeyHeap();
bool KeyAllocationsSecret();

// While one lives, this thread's OpenSSL allocations are those of a private
// key (above). Scopes nest.
class KeyAllocations {
 public:
  KeyAllocations();
  ~KeyAllocations();
  KeyAllocations(const KeyAllocations&) = delete;
  KeyAllocations& operator=(const KeyAllocations&) = delete;
};

template <typename T>
struct SecretAllocator {
  using value_type = T;
  SecretAllocator() = default;
  template <typename U>
  SecretAllocator(const SecretAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(AllocateSecretPages(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { FreeSecretPages(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const SecretAllocator<U>&) const noexcept { return true; }
};

// Bytes that are cleansed when they go away: keys, PINs, derived secrets,
// unsealed memory. They live in secret pages (SecretAllocator): out of core
// dumps and locked in RAM where RLIMIT_MEMLOCK allows.
class LockedBytes {
 public:
  LockedBytes() = default;
  explicit LockedBytes(std::size_t n) : bytes_(n) {}
  explicit LockedBytes(ByteView v) : bytes_(v.begin(), v.end()) {}
  explicit LockedBytes(const Bytes& v) : LockedBytes(ByteView(v)) {}
  LockedBytes(const LockedBytes& o) : bytes_(o.bytes_) {}
  LockedBytes(LockedBytes&& o) noexcept : bytes_(std::move(o.bytes_)) {}
  LockedBytes& operator=(const LockedBytes& o) {
    if (this != &o) { Wipe(); bytes_ = o.bytes_; }
    return *this;
  }
  LockedBytes& operator=(LockedBytes&& o) noexcept {
    if (this != &o) { Wipe(); bytes_ = std::move(o.bytes_); }
    return *this;
  }
  ~LockedBytes() { Wipe(); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  ByteView view() const { return bytes_; }
  std::span<std::uint8_t> span() { return bytes_; }
  void Wipe();

 private:
  std::vector<std::uint8_t, SecretAllocator<std::uint8_t>> bytes_;
};

bool RandomBytes(std::span<std::uint8_t> out);
std::array<std::uint8_t, 32> Sha256(ByteView data);
bool EqualConstantTime(ByteView a, ByteView b);

// PBKDF2-HMAC-SHA256.
LockedBytes Pbkdf2(ByteView secret, ByteView salt, unsigned iterations, std::size_t length);

// Symmetric families of working keys; the values are the family bits.
enum class Family : std::uint16_t { kTdes2 = 0x01, kTdes3 = 0x02, kAes128 = 0x100 };
std::optional<Family> FamilyFromBits(std::uint16_t bits);
std::size_t KeyLength(Family f);
std::size_t BlockLength(Family f);

enum class CipherMode : std::uint16_t { kEcb = 0, kCbc = 1 };

// A running ECB or CBC stream without padding (the host pads). CBC starts
// from the zero block.
class CipherStream {
 public:
  bool Init(Family family, ByteView key, CipherMode mode, bool encrypt);
  // `in` must be a whole number of blocks; out.size() == in.size().
  bool Update(ByteView in, std::span<std::uint8_t> out);
  bool active() const { return ctx_ != nullptr; }
  std::size_t block() const { return block_; }
  void Reset() { ctx_.reset(); }

 private:
  struct Free { void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); } };
  std::unique_ptr<EVP_CIPHER_CTX, Free> ctx_;
  std::size_t block_ = 0;
};

// One-shot helpers on the same ciphers (key wrapping of blobs).
bool CbcZeroIv(Family family, ByteView key, bool encrypt, ByteView in, std::span<std::uint8_t> out);

// CMAC (NIST SP 800-38B) with the family's block cipher, streamed.
class CmacStream {
 public:
  bool Init(Family family, ByteView key);
  bool Update(ByteView in);
  // Full-length tag (the block size), then the stream is over.
  bool Final(Bytes& tag);
  bool active() const { return ctx_ != nullptr; }
  void Reset() { ctx_.reset(); }

 private:
  struct Free { void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); } };
  std::unique_ptr<EVP_MAC_CTX, Free> ctx_;
};

// MDC-2 (ISO/IEC 10118-2, hash function 2) on AES-128: a 32-byte state of
// two halves that key AES in turn, 16-byte message blocks. Implemented in
// mdc2_aes.cpp, with the CPU's AES instructions where it has them.
class Mdc2Aes {
 public:
  static constexpr std::size_t kStateLength = 32;
  static constexpr std::size_t kBlockLength = 16;
  static std::array<std::uint8_t, 32> StandardIv();

  void Init(ByteView iv);
  bool Update(ByteView blocks);  // whole blocks only
  std::array<std::uint8_t, 32> state() const { return state_; }
  bool active() const { return active_; }
  void Reset();

 private:
  std::array<std::uint8_t, 32> state_{};
  bool active_ = false;
};

// AES-GCM with a 12-byte random nonce: out = nonce || ciphertext || tag.
bool Seal(ByteView key, ByteView aad, ByteView plain, Bytes& out);
bool Open(ByteView key, ByteView aad, ByteView sealed, LockedBytes& plain);
// The same with caller-placed parts, for fixed-size blob layouts.
bool GcmEncrypt(ByteView key, ByteView nonce, ByteView aad, ByteView plain,
                std::span<std::uint8_t> cipher, std::span<std::uint8_t> tag);
bool GcmDecrypt(ByteView key, ByteView nonce, ByteView aad, ByteView cipher, ByteView tag,
                std::span<std::uint8_t> plain);

// RSA keys up to 1024 bits, components as unsigned big-endian numbers.
struct RsaComponents {
  Bytes n, e;
  LockedBytes d, p, q, dp, dq, qinv;  // empty for a public key
  bool hasPrivate() const { return !d.empty(); }
};

// A key keeps the OpenSSL contexts of its raw operations once it has been
// used, so that a key held for many operations pays their set-up once; like
// the Token, an RsaKey is used by one thread at a time.
class RsaKey {
 public:
  static RsaKey Generate(unsigned bits);
  static RsaKey FromComponents(const RsaComponents& c);
  bool valid() const { return pkey_ != nullptr; }
  bool hasPrivate() const { return private_; }
  unsigned bits() const;
  EVP_PKEY* get() const { return pkey_.get(); }
  std::optional<RsaComponents> Components() const;

  // x^e mod n or x^d mod n on a 128-byte big-endian block. Returns false
  // when the block is not below the modulus or the operation fails.
  enum class RawResult { kOk, kNotBelowModulus, kFailed };
  RawResult RawPublic(ByteView in, std::span<std::uint8_t> out) const;
  RawResult RawPrivate(ByteView in, std::span<std::uint8_t> out) const;

  // RSA-OAEP with SHA-256 and MGF1-SHA-256; the cipher text is 128 bytes
  // for a 1024-bit key.
  bool OaepEncrypt(ByteView plain, Bytes& cipher) const;
  bool OaepDecrypt(ByteView cipher, LockedBytes& plain) const;

 private:
  struct Free { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
  struct CtxFree { void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); } };
  RawResult Raw(bool isPrivate, ByteView in, std::span<std::uint8_t> out) const;
  bool PrepareRaw() const;
  std::unique_ptr<EVP_PKEY, Free> pkey_;
  bool private_ = false;
  // Raw-operation state, made on first use: the modulus right-aligned in
  // 128 bytes (an operand is below it when it compares lower byte by byte)
  // and a context for each direction, initialised without padding.
  mutable std::array<std::uint8_t, 128> modulus_{};
  mutable std::size_t size_ = 0;
  mutable std::unique_ptr<EVP_PKEY_CTX, CtxFree> rawPublic_, rawPrivate_;
};

// Writes `value` (big-endian, any leading zeros) right-aligned into `field`.
// False when it does not fit.
bool PutRightAligned(ByteView value, std::span<std::uint8_t> field);
// The value of a field without its leading zero bytes.
ByteView StripLeadingZeros(ByteView field);

}  // namespace sm::softtoken
