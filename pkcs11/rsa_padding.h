// RSA encodings computed on the host around the token's raw operations:
// PKCS#1 v1.5 type 1 blocks, EMSA-PSS and the constant-time decoding of
// PKCS#1 v1.5 type 2 and OAEP blocks (RFC 8017).
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "p11.h"

namespace p11 {

// The OpenSSL digest of a Cryptoki MGF1 choice (CKG_MGF1_SHA256 ...), or null.
const EVP_MD* MgfDigestOf(CK_RSA_PKCS_MGF_TYPE mgf);

// 00 01 FF..FF 00 message into the `k` bytes at `out`; CKR_DATA_LEN_RANGE
// when the message leaves fewer than 8 padding bytes.
void Pkcs1Type1(const std::uint8_t* message, std::size_t length, std::uint8_t* out, std::size_t k);

// EMSA-PSS-ENCODE of the digest `hash` (made with `md`) for a key of
// `modulusBits`, with a random salt of `saltLength` bytes and MGF1 over
// `mgf`, into the `k` bytes at `out` (right-aligned, leading zero bytes).
void PssEncode(const std::uint8_t* hash, std::size_t hashLength, const EVP_MD* md, const EVP_MD* mgf,
               std::size_t saltLength, std::size_t modulusBits, std::uint8_t* out, std::size_t k);
// EMSA-PSS-VERIFY of the `k`-byte block `block`; true when it encodes `hash`.
bool PssVerify(const std::uint8_t* hash, std::size_t hashLength, const EVP_MD* md, const EVP_MD* mgf,
               std::size_t saltLength, std::size_t modulusBits, const std::uint8_t* block, std::size_t k);

// 00 02 PS 00 message, PS random non-zero bytes, into the `k` bytes at
// `out`; CKR_DATA_LEN_RANGE when fewer than 8 bytes of PS fit.
void Pkcs1Type2Encode(const std::uint8_t* message, std::size_t length, std::uint8_t* out, std::size_t k);
// RSAES-OAEP encoding (random seed, hash `md`, MGF1 over `mgf`, `label`)
// into the `k` bytes at `out`; CKR_DATA_LEN_RANGE for a message too long.
void OaepEncode(const std::uint8_t* message, std::size_t length, std::uint8_t* out, std::size_t k, const EVP_MD* md,
                const EVP_MD* mgf, const std::uint8_t* label, std::size_t labelLength);

// Decodes the `k`-byte block of a PKCS#1 v1.5 type 2 encryption; the
// checks run in constant time whatever the block holds. On success the
// message is moved to the start of `block` and its length returned; -1
// when the block is not a valid encryption block.
long Pkcs1Type2Decode(std::uint8_t* block, std::size_t k);
// Decodes an OAEP block (RSAES-OAEP, hash `md`, MGF1 over `mgf`, `label`)
// likewise, in constant time; the message is moved to the start of
// `block`, its length returned, -1 when the block is invalid.
long OaepDecode(std::uint8_t* block, std::size_t k, const EVP_MD* md, const EVP_MD* mgf, const std::uint8_t* label,
                std::size_t labelLength);

}  // namespace p11
