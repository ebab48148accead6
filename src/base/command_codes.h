// The token's command codes: one table for every request the library builds.
#pragma once

#include <cstdint>

namespace sm::command {

// The values are part of the wire format, so both ends must agree on them: renumbering or reusing
// one changes what an existing request means. They run from 0 to 44 without a gap.
inline constexpr std::uint16_t kOpen = 0;
inline constexpr std::uint16_t kClose = 1;
inline constexpr std::uint16_t kTest = 2;
inline constexpr std::uint16_t kVersion = 3;
inline constexpr std::uint16_t kModuleStatus = 4;
inline constexpr std::uint16_t kResourceStatus = 5;
inline constexpr std::uint16_t kSysCard = 6;
inline constexpr std::uint16_t kChangePassword = 7;
// For both kinds of memory the read code is the write code plus one: 8 and 9 here, 10 and 11
// below.
inline constexpr std::uint16_t kWriteNonVolatile = 8;
inline constexpr std::uint16_t kReadNonVolatile = 9;
inline constexpr std::uint16_t kWriteSecureMemory = 10;
inline constexpr std::uint16_t kReadSecureMemory = 11;
inline constexpr std::uint16_t kLogin = 12;
inline constexpr std::uint16_t kLogout = 13;
inline constexpr std::uint16_t kBasicKeyHandle = 14;
inline constexpr std::uint16_t kGenerateKey = 15;
inline constexpr std::uint16_t kImportKey = 16;
inline constexpr std::uint16_t kExportKey = 17;
inline constexpr std::uint16_t kDestroyKey = 18;
inline constexpr std::uint16_t kGenerateKeyPair = 19;
// Public and private variants sit side by side, public first: 20 and 21, 22 and 23, 24 and 25, and
// later 40 and 41.
inline constexpr std::uint16_t kImportPublicKey = 20;
inline constexpr std::uint16_t kImportPrivateKey = 21;
inline constexpr std::uint16_t kExportPublicKey = 22;
inline constexpr std::uint16_t kExportPrivateKey = 23;
inline constexpr std::uint16_t kDestroyPublicKey = 24;
inline constexpr std::uint16_t kDestroyPrivateKey = 25;
inline constexpr std::uint16_t kImportKek = 26;
inline constexpr std::uint16_t kDestroyKek = 27;
// Streams take three codes in the order init, update, final. Decryption lies 3 above encryption
// (29 becomes 32), and the MAC lies 3 above the hash (35 becomes 38).
inline constexpr std::uint16_t kEncryptInit = 28;
inline constexpr std::uint16_t kEncryptUpdate = 29;
inline constexpr std::uint16_t kEncryptFinal = 30;
inline constexpr std::uint16_t kDecryptInit = 31;
inline constexpr std::uint16_t kDecryptUpdate = 32;
inline constexpr std::uint16_t kDecryptFinal = 33;
inline constexpr std::uint16_t kHashInit = 34;
inline constexpr std::uint16_t kHashUpdate = 35;
inline constexpr std::uint16_t kHashFinal = 36;
inline constexpr std::uint16_t kMacInit = 37;
inline constexpr std::uint16_t kMacUpdate = 38;
inline constexpr std::uint16_t kMacFinal = 39;
inline constexpr std::uint16_t kPublicKeyCalc = 40;
inline constexpr std::uint16_t kPrivateKeyCalc = 41;
inline constexpr std::uint16_t kRandom = 42;
inline constexpr std::uint16_t kCertificate = 43;
// The highest value in use; 45 is the next free one in this table.
inline constexpr std::uint16_t kEcho = 44;

}  // namespace sm::command
