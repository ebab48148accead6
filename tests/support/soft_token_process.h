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
  // returns its exit status (0: the daemon answered ok); the daemon's reply
  // line goes to `reply` when given.
  int Control(const std::string& command, std::string* reply = nullptr) const;
  const std::string& log() const { return log_; }

  // Ends the daemon with `signal` (SIGKILL: it dies on the spot, as in a
  // crash; SIGTERM: it stops in order) and waits until it has exited.
  void End(int signal);
  // Starts the daemon again on the same store and device directory, as a
  // service manager restarts it; false when it does not come up serving.
  bool Restart();

 private:
  bool Start();

  std::filesystem::path deviceDir_;
  std::filesystem::path stateRoot_;
  pid_t pid_ = -1;
  int stderr_ = -1;
  bool serving_ = false;
  std::string log_;
  std::thread drain_;
};

}  // namespace sm::test
