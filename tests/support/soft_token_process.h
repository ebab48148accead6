// The soft token daemon (smtokend) as a child process serving a device
// directory, with a freshly provisioned store of its own.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <thread>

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
  // whether that worked; log() holds what it wrote so far.
  explicit SoftTokenProcess(const std::filesystem::path& deviceDir);
  // Stops the daemon (SIGTERM) and waits for it to exit.
  ~SoftTokenProcess();
  SoftTokenProcess(const SoftTokenProcess&) = delete;
  SoftTokenProcess& operator=(const SoftTokenProcess&) = delete;

  bool ok() const { return pid_ > 0 && serving_; }
  // Runs `smtokend ctl <command>` on this token's device directory and
  // returns its exit status (0: the daemon answered ok).
  int Control(const std::string& command) const;
  const std::string& log() const { return log_; }

 private:
  std::filesystem::path deviceDir_;
  std::filesystem::path stateRoot_;
  pid_t pid_ = -1;
  int stderr_ = -1;
  bool serving_ = false;
  std::string log_;
  std::thread drain_;
};

}  // namespace sm::test
