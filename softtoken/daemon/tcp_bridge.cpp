/*
 * Parses the loopback listen argument, draws a random secret, publishes it with the port in a
 * file, and checks a connection's first bytes against it. No state is kept here: the secret that
 * NewBridgeSecret fills has to be the one passed to both WriteBridgeFile and ReadHandshake. The
 * first three return false with a message on failure, while ReadHandshake reports the outcome as
 * its result.
 */
#include "daemon/tcp_bridge.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/byte_order.h"

namespace sm::softtoken {

bool ParseTcpListen(std::string_view text, std::uint16_t& port, std::string& error) {
  constexpr std::string_view kLoopback = "127.0.0.1:";
  if (text.substr(0, kLoopback.size()) != kLoopback) {
    error = "--tcp-listen takes 127.0.0.1:PORT (the listener is for this machine only), not '" + std::string(text) +
            "'";
    return false;
  }
  const std::string_view number = text.substr(kLoopback.size());
  unsigned value = 0;
  // from_chars accepts no sign or space for an unsigned value and stops at the first non-digit, so
  // "80x" yields 80 but leaves `end` short of the text's end. 65536 parses and fails the range
  // test; 0 passes.
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size() || value > 0xFFFF) {
    error = "--tcp-listen: '" + std::string(number) + "' is not a port (0 to 65535)";
    return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

bool NewBridgeSecret(BridgeSecret& secret, std::string& error) {
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked, so each turn continues at `filled`. On failure
  // `secret` may be partly filled and must not be used.
  while (filled < secret.size()) {
    const ssize_t n = getrandom(secret.data() + filled, secret.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::string("getrandom: ") + std::strerror(errno);
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteBridgeFile(const std::filesystem::path& path, std::uint16_t port, const BridgeSecret& secret,
                     std::string& error) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "port " + std::to_string(port) + "\nsecret ";
  for (std::uint8_t b : secret) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0xF]);
  }
  text.push_back('\n');
  // Staged in the same directory because link() cannot cross file systems.
  std::string staged = path.string() + ".XXXXXX";
  const int fd = mkostemp(staged.data(), O_CLOEXEC);  // mode 0600
  std::string failed;
  if (fd < 0) {
    failed = std::string("cannot create a file beside it: ") + std::strerror(errno);
  } else if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || fsync(fd) != 0) {
    failed = std::string("write: ") + std::strerror(errno);
  }
  if (fd >= 0) ::close(fd);
  // link() fails when the name exists, whatever is there: nothing is ever
  // written through a link someone put in its place.
  if (failed.empty() && ::link(staged.c_str(), path.c_str()) != 0) {
    failed = errno == EEXIST ? std::string("exists already (left by an earlier run? remove it first)")
                             : std::string("link into place: ") + std::strerror(errno);
  }
  // Drops only the staging name; after a successful link the file lives on under `path`.
  if (fd >= 0) ::unlink(staged.c_str());
  OPENSSL_cleanse(text.data(), text.size());
  if (!failed.empty()) error = "secret file " + path.string() + ": " + failed;
  const bool ok = failed.empty();
  return ok;
}

Handshake ReadHandshake(int fd, const BridgeSecret& secret, std::size_t& bytesRead) {
  std::uint8_t bytes[devsvc::kHandshakeSize];
  bytesRead = 0;
  // A stream may split the handshake over several reads. End of stream or an error ends the loop
  // early, giving kShort, and `bytesRead` tells how much had come.
  while (bytesRead < sizeof bytes) {
    const ssize_t n = recv(fd, bytes + bytesRead, sizeof bytes - bytesRead, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytesRead += static_cast<std::size_t>(n);
  }
  Handshake result = Handshake::kShort;
  if (bytesRead == sizeof bytes) {
    // Compared in constant time, so timing does not show how many leading bytes matched. The role
    // is read only after a match.
    if (CRYPTO_memcmp(bytes, secret.data(), secret.size()) != 0) {
      result = Handshake::kWrongSecret;
    } else {
      const std::uint32_t role = LoadU32(bytes + devsvc::kSecretSize);
      result = role == devsvc::kRoleDevice    ? Handshake::kDevice
               : role == devsvc::kRoleControl ? Handshake::kControl
                                              : Handshake::kUnknownRole;
    }
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  return result;
}

}  // namespace sm::softtoken
