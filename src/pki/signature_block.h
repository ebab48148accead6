// The 128-byte block that the library's signatures are made from:
//
//   00 01 FF ... FF 00 <16-byte MD5 digest>
//
// laid out like a PKCS #1 v1.5 type 1 block, but holding the bare digest
// with no DigestInfo in front, so the signatures are not RSASSA-PKCS1-v1_5
// signatures. Existing signatures and peers use exactly this block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/status.h"

namespace sm::pki {

inline constexpr std::size_t kBlockSize = 128;
inline constexpr std::size_t kDigestSize = 16;

using Block = std::array<std::uint8_t, kBlockSize>;
using Digest = std::array<std::uint8_t, kDigestSize>;

// MD5 of `length` bytes at `data` (not read when length is 0), fed to the
// digest in pieces of 2048 bytes. kSystemObject when the digest cannot be
// set up or run.
StatusCode Md5(const std::uint8_t* data, std::uint32_t length, Digest& digest);

// The signature block for `digest`.
Block SignatureBlock(const Digest& digest);

}  // namespace sm::pki
