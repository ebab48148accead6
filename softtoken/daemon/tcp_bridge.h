// The loopback TCP listener's pieces (devsvc/tcp_bridge.h has the
// handshake): the listen address, the secret and the file that hands it to
// the client's side, and reading a connection's handshake.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "devsvc/tcp_bridge.h"

namespace sm::softtoken {

using BridgeSecret = std::array<std::uint8_t, devsvc::kSecretSize>;

// "127.0.0.1:PORT" with PORT 0..65535 (0: one the system chooses). Any
// other address is refused: the listener is for clients on this machine.
bool ParseTcpListen(std::string_view text, std::uint16_t& port, std::string& error);

// kSecretSize bytes from the system's random source (getrandom).
bool NewBridgeSecret(BridgeSecret& secret, std::string& error);

// Writes two lines, "port N" and "secret HEX" (lowercase hex), to `path`:
// the file is made with mode 0600 under a temporary name beside it and
// linked into place whole, so a reader never sees it half written, and an
// existing `path` (a file, a link, anything) is refused, never replaced.
bool WriteBridgeFile(const std::filesystem::path& path, std::uint16_t port, const BridgeSecret& secret,
                     std::string& error);

enum class Handshake {
  kDevice,
  kControl,
  kShort,        // the connection ended (or failed) before the whole handshake
  kWrongSecret,
  kUnknownRole,
};

// Reads exactly the handshake from the connected socket `fd` (nothing that
// follows it) and checks the secret in constant time. The bytes read are
// wiped before it returns.
Handshake ReadHandshake(int fd, const BridgeSecret& secret, std::size_t& bytesRead);

}  // namespace sm::softtoken
