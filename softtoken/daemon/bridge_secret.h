// The loopback TCP listener's secret and what goes with it (devsvc/tcp_bridge.h
// has the handshake's protocol): the listen address, the secret and the file
// that hands it to the client's side, and the service's side of a
// connection's handshake, which checks it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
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

// `n` bytes from the system's random source (getrandom).
bool FillRandom(std::uint8_t* bytes, std::size_t n, std::string& error);
// kSecretSize bytes from it.
inline bool NewBridgeSecret(BridgeSecret& secret, std::string& error) {
  return FillRandom(secret.data(), secret.size(), error);
}

// Writes two lines, "port N" and "secret HEX" (lowercase hex), to `path`:
// the file is made with mode 0600 under a temporary name beside it and
// linked into place whole, so a reader never sees it half written, and an
// existing `path` (a file, a link, anything) is refused, never replaced.
bool WriteBridgeFile(const std::filesystem::path& path, std::uint16_t port, const BridgeSecret& secret,
                     std::string& error);

// One TCP connection's handshake (devsvc/tcp_bridge.h), service side, on
// a non-blocking socket: each Advance takes what has arrived, never a byte
// past the handshake, and sends the challenge once the hello is complete.
// Nonces, proofs and the hello are wiped when it goes.
class BridgeHandshake {
 public:
  using Clock = std::chrono::steady_clock;
  enum class State {
    kReading,      // more to come
    kDevice,       // proved, for the device role
    kControl,      // proved, for the control role
    kEnded,        // the connection ended (or failed) before the whole handshake
    kWrongAnswer,  // the client's answer does not prove the secret
    kUnknownRole,
    kFailed,       // no nonce, or the challenge could not be sent whole
  };

  BridgeHandshake(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  ~BridgeHandshake();
  BridgeHandshake(const BridgeHandshake&) = delete;
  BridgeHandshake& operator=(const BridgeHandshake&) = delete;

  State Advance(const BridgeSecret& secret);
  int fd() const { return fd_; }
  Clock::time_point deadline() const { return deadline_; }
  // The client's bytes taken so far, of kBytesFromClient.
  std::size_t bytesRead() const { return challenged_ ? devsvc::kHelloSize + got_ : got_; }
  static constexpr std::size_t kBytesFromClient = devsvc::kHelloSize + devsvc::kAnswerSize;

 private:
  const int fd_;
  const Clock::time_point deadline_;
  std::uint8_t hello_[devsvc::kHelloSize]{};
  std::uint8_t nonce_[devsvc::kNonceSize]{};
  std::uint8_t answer_[devsvc::kAnswerSize]{};
  std::size_t got_ = 0;  // bytes of the message being read: the hello, then the answer
  bool challenged_ = false;
};

}  // namespace sm::softtoken
