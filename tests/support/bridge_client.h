// The client's side of the TCP bridge's handshake (devsvc/tcp_bridge.h) on a
// POSIX socket, in its steps, so that a test can stop after any of them or
// spoil one.
#pragma once

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "devsvc/tcp_bridge.h"

namespace sm::test {

class BridgeClient {
 public:
  using Secret = std::array<std::uint8_t, devsvc::kSecretSize>;

  BridgeClient(int fd, const Secret& secret) : fd_(fd), secret_(secret) {}

  // Step 1: a fresh nonce and `role`.
  bool SendHello(std::uint32_t role) {
    std::uint8_t nonce[devsvc::kNonceSize];
    if (getrandom(nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) return false;
    devsvc::MakeHello(nonce, role, hello_.data());
    return SendAll(hello_.data(), hello_.size());
  }
  // Step 3, first half: the service's challenge, and whether it proves the
  // secret (then the answer is ready).
  bool ReadChallenge() { return ReadAll(challenge_.data(), challenge_.size()) && ChallengeProved(); }
  bool ChallengeProved() {
    return devsvc::AnswerChallenge(secret_.data(), hello_.data(), challenge_.data(), answer_.data());
  }
  // Step 3, second half: the answer, spoiled in its byte `flip` when given.
  bool SendAnswer(std::optional<std::size_t> flip = std::nullopt) {
    std::array<std::uint8_t, devsvc::kAnswerSize> answer = answer_;
    if (flip) answer[*flip] ^= 0x01;
    return SendAll(answer.data(), answer.size());
  }
  // All three steps.
  bool Run(std::uint32_t role) { return SendHello(role) && ReadChallenge() && SendAnswer(); }

  const std::array<std::uint8_t, devsvc::kHelloSize>& hello() const { return hello_; }
  const std::array<std::uint8_t, devsvc::kChallengeSize>& challenge() const { return challenge_; }

  bool SendAll(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t sent = send(fd_, p, n, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      p += sent;
      n -= static_cast<std::size_t>(sent);
    }
    return true;
  }
  bool ReadAll(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t got = recv(fd_, p, n, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  const int fd_;
  const Secret secret_;
  std::array<std::uint8_t, devsvc::kHelloSize> hello_{};
  std::array<std::uint8_t, devsvc::kChallengeSize> challenge_{};
  std::array<std::uint8_t, devsvc::kAnswerSize> answer_{};
};

}  // namespace sm::test
