// Every command of the token in one table: its code, its name and the
// length of its fixed part, the header words it uses plus any payload of
// fixed size. The library sends at least that many bytes for the command and
// the token refuses a shorter frame as malformed; a command with a payload
// of its own length (a PIN, a data chunk) adds it after the fixed part.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/command_codes.h"

namespace sm::command {

struct CommandInfo {
  std::uint16_t code;
  std::string_view name;
  std::uint16_t fixedRequestLength;  // bytes, the command code and ChannelNumber included
};

inline constexpr std::size_t kCommandCount = 45;

// Indexed by command code: kCommands[c].code == c for every c.
inline constexpr std::array<CommandInfo, kCommandCount> kCommands = {{
    {kOpen, "open", 6},                            // openWord1, openWord2
    {kClose, "close", 4},
    {kTest, "test", 6},                            // text length, text
    {kVersion, "version", 4},
    {kModuleStatus, "module status", 4},
    {kResourceStatus, "resource status", 4},
    {kSysCard, "system-card text", 4},             // text to the end of the frame
    {kChangePassword, "change password", 8},       // two lengths, two PINs
    {kWriteNonVolatile, "write non-volatile memory", 8},  // words, address, data
    {kReadNonVolatile, "read non-volatile memory", 8},    // words, address
    {kWriteSecureMemory, "write secure memory", 10},      // password, length, offset, password, data
    {kReadSecureMemory, "read secure memory", 10},        // password, length, offset, password
    {kLogin, "login", 6},                          // PIN length, PIN
    {kLogout, "logout", 4},
    {kBasicKeyHandle, "basic key handle", 6},      // basic key number
    {kGenerateKey, "generate key", 6},             // family
    {kImportKey, "import key", 12},                // transfer key, form, family, key length, blob
    {kExportKey, "export key", 14},                // key, transfer key, form, family, key length
    {kDestroyKey, "destroy key", 6},               // key
    {kGenerateKeyPair, "generate key pair", 4},
    {kImportPublicKey, "import public key", 264},  // the 260-byte public key blob
    {kImportPrivateKey, "import private key", 8},  // transfer key, form, blob
    {kExportPublicKey, "export public key", 6},    // key
    {kExportPrivateKey, "export private key", 10},  // key, transfer key, form
    {kDestroyPublicKey, "destroy public key", 6},  // key
    {kDestroyPrivateKey, "destroy private key", 6},  // key
    {kImportKek, "import key-encryption key", 8},  // transfer key, form, blob
    {kDestroyKek, "destroy key-encryption key", 6},  // key
    {kEncryptInit, "encrypt init", 8},             // key, option
    {kEncryptUpdate, "encrypt update", 8},         // length, data
    {kEncryptFinal, "encrypt final", 8},           // marker, length, data
    {kDecryptInit, "decrypt init", 8},             // key, option
    {kDecryptUpdate, "decrypt update", 8},         // length, data
    {kDecryptFinal, "decrypt final", 8},           // marker, length, data
    {kHashInit, "hash init", 6},                   // mode, initial value in mode 0
    {kHashUpdate, "hash update", 6},               // length, data
    {kHashFinal, "hash final", 6},                 // length, data
    {kMacInit, "MAC init", 6},                     // key
    {kMacUpdate, "MAC update", 8},                 // length, data
    {kMacFinal, "MAC final", 8},                   // length, data
    {kPublicKeyCalc, "public key calculation", 134},    // key, 128-byte input
    {kPrivateKeyCalc, "private key calculation", 134},  // key, 128-byte input
    {kRandom, "random bytes", 6},                  // length
    {kCertificate, "certificate", 6},              // slot
    {kEcho, "echo", 6},                            // length, data
}};

constexpr bool IndexedByCode() {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (kCommands[i].code != i || kCommands[i].fixedRequestLength < 4) return false;
  }
  return true;
}
static_assert(IndexedByCode(), "kCommands is indexed by command code and every request has its header");

// The command's entry, or nullptr for a code the token does not know.
constexpr const CommandInfo* FindCommand(std::uint16_t code) {
  return code < kCommands.size() ? &kCommands[code] : nullptr;
}

// The command's name, for logs: "unknown command" for a code the token
// does not know.
constexpr std::string_view CommandName(std::uint16_t code) {
  const CommandInfo* info = FindCommand(code);
  return info != nullptr ? info->name : std::string_view("unknown command");
}

constexpr std::uint16_t FixedRequestLength(std::uint16_t code) { return kCommands.at(code).fixedRequestLength; }

}  // namespace sm::command
