// Strings and key sizes as the token's requests carry them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/status.h"
#include "module/sec_module.h"
#include "secmodule/secmodule.h"

namespace sm::services {

// A caller's zero-terminated string: its bytes before the terminator and
// its length rounded up to even. An odd-length string travels with one
// zero pad byte, which stands for its terminator.
struct TokenString {
  explicit TokenString(const char* text) : bytes(text), length(std::strlen(text)), padded(length + (length & 1)) {}

  // Writes the string and its pad byte.
  void WriteTo(FrameWriter& writer) const { writer.Bytes(bytes, length).Fill(0, padded - length); }
  std::uint16_t words() const { return static_cast<std::uint16_t>(padded / 2); }

  const char* bytes;
  std::size_t length;
  std::size_t padded;
};

// A public key blob as the token stores and exchanges it.
inline constexpr std::uint32_t kPublicKeySize = sizeof(RsaPublicKeyBlob);

// Private key forms: 0 and 1 are a 720-byte form the library does not look
// into, 2 is the 708-byte RsaPrivateKeyBlob.
inline constexpr std::uint32_t kOpaquePrivateKeySize = SM_OPAQUE_PRIVATE_KEY_SIZE;
inline constexpr std::uint32_t kPrivateKeyBlobSize = 708;

// The byte count of a private key form, or 0 for a form that does not exist.
constexpr std::uint32_t PrivateKeySize(std::uint32_t form) {
  switch (form) {
    case SM_PRIVATE_KEY_FORM_KEK:
    case SM_PRIVATE_KEY_FORM_SEALED:
      return kOpaquePrivateKeySize;
    case SM_PRIVATE_KEY_FORM_CLEAR:
      return kPrivateKeyBlobSize;
    default:
      return 0;
  }
}

}  // namespace sm::services
