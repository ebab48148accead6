// The two ways Mdc2Aes (crypto.h) updates its state, apart so that each can
// be checked against the other: through OpenSSL's EVP interface, and with
// the CPU's AES instructions where it has them.
#pragma once

#include <array>
#include <cstdint>

#include "token/crypto.h"

namespace sm::softtoken::mdc2 {

// Whether this CPU has the AES instructions UpdateFast uses.
bool HaveAesInstructions();
// MDC-2 on AES-128 over `blocks` (whole 16-byte blocks) from `state`.
// False only when OpenSSL fails.
bool UpdatePortable(std::array<std::uint8_t, 32>& state, ByteView blocks);
// The same with the AES instructions when HaveAesInstructions(), else
// UpdatePortable.
bool UpdateFast(std::array<std::uint8_t, 32>& state, ByteView blocks);

}  // namespace sm::softtoken::mdc2
