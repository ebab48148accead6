// Command codes and small helpers shared by the symmetric operations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/status.h"

namespace sm::symmetric {

inline constexpr std::uint16_t kGenerateKey = 15;
inline constexpr std::uint16_t kImportKey = 16;
inline constexpr std::uint16_t kExportKey = 17;
inline constexpr std::uint16_t kDestroyKey = 18;
inline constexpr std::uint16_t kImportKek = 26;
inline constexpr std::uint16_t kDestroyKek = 27;
inline constexpr std::uint16_t kEncryptInit = 28;
inline constexpr std::uint16_t kEncryptUpdate = 29;
inline constexpr std::uint16_t kEncryptFinal = 30;
inline constexpr std::uint16_t kDecryptInit = 31;
inline constexpr std::uint16_t kDecryptUpdate = 32;
inline constexpr std::uint16_t kDecryptFinal = 33;
inline constexpr std::uint16_t kMacInit = 37;
inline constexpr std::uint16_t kMacUpdate = 38;
inline constexpr std::uint16_t kMacFinal = 39;

// A response that carries a new KeyHandle: status, length word 2, handle.
inline constexpr std::size_t kHandleResponse = 6;
inline constexpr int kHandleLengthWord = 2;
// A response of status and length word only.
inline constexpr std::size_t kStatusResponse = 4;

// The low 16 bits of a 32-bit argument, which is all the token receives.
constexpr std::uint16_t Low16(std::uint32_t value) { return static_cast<std::uint16_t>(value); }

// A pointer the caller must supply is missing. Such a call is a fault of
// the caller; it is refused with the status the call frame gives for any
// fault inside an operation, and nothing is sent.
inline constexpr StatusCode kMissingPointer = kNotOpen;

}  // namespace sm::symmetric
