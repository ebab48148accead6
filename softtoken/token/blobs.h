// Key blobs and key derivation of the soft token (formats in
// docs/soft-token.md).
#pragma once

#include <cstdint>

#include "token/crypto.h"

namespace sm::softtoken {

// Form bits of working-key blobs.
inline constexpr std::uint16_t kFormClear = 0x10;            // key || check value
inline constexpr std::uint16_t kFormUnderWorkingKey = 0x20;  // CBC under a working key
inline constexpr std::uint16_t kFormRsa = 0x40;              // RSA-OAEP under an RSA key
inline constexpr std::uint16_t kFormUnderKek = 0x80;         // CBC under a key-encryption key
bool IsKeyForm(std::uint16_t form);

inline constexpr std::size_t kRsaPublicBlobLength = 260;
inline constexpr std::size_t kRsaPrivateBlobLength = 708;
inline constexpr std::size_t kRsaTokenFormLength = 720;
inline constexpr std::size_t kPrivatePayloadLength = 580;
inline constexpr std::uint32_t kKekFormMagic = 0x30504D53;     // "SMP0": private key under a KEK
inline constexpr std::uint32_t kSealedFormMagic = 0x31504D53;  // "SMP1": private key under the token's master key

// PBKDF2 of a PIN or password: the stored verifier (SHA-256 of the first
// half) and the key the second half gives (wraps the master key or seals
// the secure memory).
struct PinSecrets {
  Bytes verifier;
  LockedBytes wrapKey;
};
PinSecrets DerivePinSecrets(ByteView secret, ByteView salt, unsigned iterations);

LockedBytes NewSymmetricKey(Family f);

// Check value of a key: the first `n` bytes of SHA-256("smtokend kcv" || key).
Bytes CheckValue(ByteView key, std::size_t n);
Bytes ClearBlob(ByteView key);
LockedBytes OpenClearBlob(ByteView blob, std::size_t keyLength);
Bytes WrapBlob(Family wrapFamily, ByteView wrapKey, ByteView key);
LockedBytes UnwrapBlob(Family wrapFamily, ByteView wrapKey, ByteView blob, std::size_t keyLength);

// RSA structures.
Bytes PublicBlob(unsigned bits, ByteView n, ByteView e);
RsaKey PublicKeyFromBlob(ByteView blob);
// A public key from the parts a store keeps, checked as PublicKeyFromBlob
// checks an imported one; invalid when they would not make such a blob.
RsaKey PublicKeyFromParts(unsigned bits, ByteView n, ByteView e);
Bytes PrivateBlob(const RsaKey& key);
RsaKey PrivateKeyFromBlob(ByteView blob);
LockedBytes PackPrivate(const RsaComponents& c);
RsaKey UnpackPrivate(ByteView payload);
Bytes SealTokenForm(const RsaKey& key, ByteView wrapKey, std::uint32_t magic);
RsaKey OpenTokenForm(ByteView blob, ByteView wrapKey, std::uint32_t magic);

// Known-answer tests of the block ciphers (FIPS 197, NIST SP 800-67).
bool SelfTestCiphers();

}  // namespace sm::softtoken
