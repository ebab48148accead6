// The soft token daemon (smtokend) as a child process serving a device
// directory, with a freshly provisioned store of its own.
//
// On Windows the library reaches the token through the test driver, and the
// soft token runs on the build machine: there a SoftTokenProcess asks the
// Linux-side supervisor the test program runs under (wintest/peer/token_peer,
// reached through $SECMODULE_TEST_TOKEN) for a fresh smtokend with its TCP
// listener, points the driver at it (PeerPort and PeerSecret), and sends its
// control commands over that listener. The device directory means nothing
// there and is not used.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#ifdef _WIN32
#include "support/token_bridge.h"
#else
#include <sys/types.h>
#endif

namespace sm::test {

// The PIN and secure-memory password the test token is provisioned with.
inline constexpr const char* kSoftTokenPin = "4711-pin";
inline constexpr const char* kSoftTokenSecurePassword = "secure-pw";

class SoftTokenProcess {
 public:
  // Provisions a store in a private temporary directory apart from
  // `deviceDir` (the PIN and password go in through files there, never the
  // command line), removed by the destructor, and starts the daemon on
  // `deviceDir`; returns once it reports that it is serving. ok() says
  // whether that worked; log() holds what it wrote so far. With `tcp` the
  // daemon also listens on loopback TCP (tcpPort, tcpSecretHex).
  explicit SoftTokenProcess(const std::filesystem::path& deviceDir, bool tcp = false);
  // Stops the daemon (SIGTERM) and waits for it to exit.
  ~SoftTokenProcess();
  SoftTokenProcess(const SoftTokenProcess&) = delete;
  SoftTokenProcess& operator=(const SoftTokenProcess&) = delete;

  bool ok() const { return serving_; }
  // Runs `smtokend ctl <command>` on this token (on Windows: the same line
  // over its TCP listener) and returns its exit status (0: the daemon
  // answered ok, 1: it answered with an error, 2: it could not be reached).
  int Control(const std::string& command) const;
  const std::string& log() const { return log_; }

  // The TCP listener's port and secret (lowercase hex), when there is one.
  std::uint16_t tcpPort() const { return tcpPort_; }
  const std::string& tcpSecretHex() const { return tcpSecretHex_; }

#ifndef _WIN32
  // Control, with the daemon's reply line in `reply`.
  int Control(const std::string& command, std::string& reply) const;
  // Ends the daemon with `signal` (SIGKILL: it dies on the spot, as in a
  // crash; SIGTERM: it stops in order) and waits until it has exited.
  void End(int signal);
  // Starts the daemon again on the same store and device directory, as a
  // service manager restarts it; false when it does not come up serving.
  bool Restart();
#endif

 private:
  bool serving_ = false;
  std::string log_;
  std::uint16_t tcpPort_ = 0;
  std::string tcpSecretHex_;
#ifdef _WIN32
  std::uintptr_t supervisor_;  // the SOCKET whose end stops the token
  BridgePeer peer_;
#else
  bool Start();
  int RunControl(const std::string& command, std::string* reply) const;

  std::filesystem::path deviceDir_;
  std::filesystem::path stateRoot_;
  bool tcp_ = false;
  pid_t pid_ = -1;
  int stderr_ = -1;
  std::thread drain_;
#endif
};

}  // namespace sm::test
