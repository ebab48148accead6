/*
 * Runs the token daemon as a child process for a test and can log a channel in over its Unix
 * socket. The constructor runs the program twice: once with init, waited for, to set up the state
 * directory, then as a server whose stderr comes back through a pipe. It reads that pipe until the
 * server reports that it is serving, then leaves the rest to a draining thread. The destructor
 * ends the child first, because that is what ends the thread.
 */
#include "soft_token_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

extern char** environ;

namespace sm::test {
namespace {

// The argv pointers refer into args, so args must live until the call returns. args[0] must be a
// path, since posix_spawn does not search PATH. A negative stderrFd leaves the child on the
// parent's stderr.
pid_t Spawn(const std::vector<std::string>& args, int stderrFd) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// A read may return fewer bytes than asked, so it loops; end of stream before n bytes counts as
// failure.
bool ReadAll(int fd, std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, data, n);
    if (r <= 0) return false;
    data += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Least significant byte first: 0x222050 goes out as 50 20 22 00.
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

}  // namespace

SoftTokenProcess::SoftTokenProcess(const std::filesystem::path& deviceDir) : deviceDir_(deviceDir) {
  const std::string state = (deviceDir / "state").string();
  const pid_t init = Spawn({SMTOKEND_PATH, "init", "--state-dir", state, "--pin", kSoftTokenPin,
                            "--secure-password", "secure-pw", "--kdf-iterations", "1000"},
                           -1);
  int status = 0;
  if (init < 0 || waitpid(init, &status, 0) != init || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return;

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
  // The parent closes its write end right after this, or reads would never see end of file once
  // the child exits.
  pid_ = Spawn({SMTOKEND_PATH, "--state-dir", state, "--device-dir", deviceDir.string()}, pipeFds[1]);
  ::close(pipeFds[1]);
  stderr_ = pipeFds[0];
  if (pid_ < 0) return;
  // Ready once it says so; the rest of its log is drained until it exits.
  char c;
  while (log_.find("serving") == std::string::npos && ::read(stderr_, &c, 1) == 1) log_.push_back(c);
  // The loop also ends at end of file, so a child that exits early leaves this false.
  serving_ = log_.find("serving") != std::string::npos;
  // Without a reader the pipe could fill up and block the child in a log write.
  drain_ = std::thread([fd = stderr_] {
    char buffer[512];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  });
}

SoftTokenProcess::~SoftTokenProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // The thread returns at end of file, so the join comes after the child is reaped and before the
  // descriptor is closed.
  if (drain_.joinable()) drain_.join();
  if (stderr_ >= 0) ::close(stderr_);
}

// Returns the token's 16-bit status, or -1 when no well-formed reply arrives.
int SoftTokenProcess::LoginChannel(std::uint16_t channel) const {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (deviceDir_ / "trnusb-0").string();
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  int result = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // Login frame: code 12, channel, PIN length in words, the zero-terminated
    // PIN padded to even length.
    std::vector<std::uint8_t> pin(kSoftTokenPin, kSoftTokenPin + std::strlen(kSoftTokenPin) + 1);
    // A six-character PIN takes 7 bytes with its zero, is padded to 8, and gives length word 4.
    if (pin.size() % 2 != 0) pin.push_back(0);
    std::vector<std::uint8_t> frame;
    PutU16(frame, 12);
    PutU16(frame, channel);
    PutU16(frame, static_cast<std::uint16_t>(pin.size() / 2));
    frame.insert(frame.end(), pin.begin(), pin.end());
    std::vector<std::uint8_t> message;
    PutU32(message, 1);         // tag
    PutU32(message, 0x222050);  // exchange
    PutU32(message, static_cast<std::uint32_t>(frame.size()));
    PutU32(message, 4);
    message.insert(message.end(), frame.begin(), frame.end());
    auto u32 = [](const std::uint8_t* p) {
      return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24);
    };
    std::uint8_t header[12];
    std::uint8_t response[4];
    // The reply: tag, error, output length, then the 4-byte ResponseHeader.
    if (WriteAll(fd, message.data(), message.size()) && ReadAll(fd, header, sizeof header) &&
        u32(header + 4) == 0 && u32(header + 8) == sizeof response && ReadAll(fd, response, sizeof response)) {
      result = response[0] | response[1] << 8;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace sm::test
