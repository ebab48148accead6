// smtokend: the soft token daemon, its provisioning and its control client.
//
//   smtokend --state-dir DIR [--device-dir DIR] [--daemon --pid-file FILE] [--log-level L]
//            [--tcp-listen 127.0.0.1:PORT --tcp-secret-file FILE]
//   smtokend init --state-dir DIR [--pin P | --pin-file F] [--secure-password P | --secure-password-file F]
//   smtokend ctl [--device-dir DIR] COMMAND...
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "daemon/command_line.h"
#include "daemon/control.h"
#include "daemon/log.h"
#include "daemon/server.h"
#include "token/provision.h"
#include "token/store.h"
#include "token/token.h"
#include "devsvc/device_directory.h"

namespace sm::softtoken {
namespace {

bool ReadSecretFile(const std::string& path, LockedBytes& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  out = LockedBytes(ByteView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  std::fill(line.begin(), line.end(), '\0');
  return true;
}

bool PromptSecret(const std::string& what, LockedBytes& out, std::string& error) {
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    error = "no " + what + " given and no terminal to ask on: use the option or the file option";
    return false;
  }
  termios old{};
  const bool tty = tcgetattr(fd, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  auto ask = [&](const std::string& prompt, std::string& answer) {
    (void)!::write(fd, prompt.data(), prompt.size());
    answer.clear();
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
    (void)!::write(fd, "\n", 1);
  };
  std::string first, second;
  ask(what + ": ", first);
  ask(what + " again: ", second);
  if (tty) tcsetattr(fd, TCSAFLUSH, &old);
  ::close(fd);
  const bool same = first == second;
  if (same) out = LockedBytes(ByteView(reinterpret_cast<const std::uint8_t*>(first.data()), first.size()));
  std::fill(first.begin(), first.end(), '\0');
  std::fill(second.begin(), second.end(), '\0');
  if (!same) error = "the two " + what + " entries differ";
  return same;
}

bool GetSecret(const std::string& what, std::string& value, const std::string& file, LockedBytes& out,
               std::string& error) {
  if (!value.empty()) {
    out = LockedBytes(ByteView(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
    std::fill(value.begin(), value.end(), '\0');
    return true;
  }
  if (!file.empty()) return ReadSecretFile(file, out, error);
  return PromptSecret(what, out, error);
}

int RunInit(const std::filesystem::path& stateDir, std::string pin, const std::string& pinFile,
            std::string smPassword, const std::string& smFile, unsigned iterations, bool weakKdfForTests) {
  ProvisionOptions o;
  o.kdfIterations = iterations;
  o.weakKdfForTests = weakKdfForTests;
  std::string error;
  if (!GetSecret("user PIN", pin, pinFile, o.pin, error) ||
      !GetSecret("secure-memory password", smPassword, smFile, o.secureMemoryPassword, error)) {
    Log(LogLevel::kError, "init: {}", error);
    return 1;
  }
  std::error_code ec;
  if (!std::filesystem::exists(stateDir, ec)) {
    if (mkdir(stateDir.c_str(), 0700) != 0) {
      Log(LogLevel::kError, "init: state directory {}: {}", stateDir.string(), std::strerror(errno));
      return 1;
    }
  }
  if (!Provision(stateDir, o, error)) {
    Log(LogLevel::kError, "init: {}", error);
    return 1;
  }
  Log(LogLevel::kInfo, "provisioned a token in {}", stateDir.string());
  return 0;
}

// Holds an exclusive lock on the state directory for the life of the
// process, so that two daemons never share one store.
bool LockStateDir(const std::filesystem::path& dir, std::string& error) {
  const std::filesystem::path lock = dir / "smtokend.lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = "state directory " + dir.string() + ": cannot open " + lock.string() + ": " + std::strerror(errno);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = "state directory " + dir.string() + ": in use by another smtokend";
    ::close(fd);
    return false;
  }
  return true;  // fd stays open on purpose
}

// Whether `inner` is `outer` or lies below it, both made absolute with every
// link resolved (as far as they exist).
bool Within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the trailing "" of a path ending in '/'
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The state directory and the device directory must be apart: whoever may
// use the device directory could otherwise reach the token's store, and a
// name registered there could be a file of the store.
bool DirectoriesApart(const std::filesystem::path& stateDir, const std::filesystem::path& deviceDir,
                      std::string& error) {
  std::error_code ec;
  const std::filesystem::path state = std::filesystem::weakly_canonical(std::filesystem::absolute(stateDir), ec);
  if (ec) {
    error = "state directory " + stateDir.string() + ": " + ec.message();
    return false;
  }
  const std::filesystem::path device = std::filesystem::weakly_canonical(std::filesystem::absolute(deviceDir), ec);
  if (ec) {
    error = "device directory " + deviceDir.string() + ": " + ec.message();
    return false;
  }
  if (Within(state, device)) {
    error = "state directory " + state.string() + " is inside the device directory " + device.string() +
            ": clients of the device could reach the token's store; give the store a directory of its own";
    return false;
  }
  if (Within(device, state)) {
    error = "device directory " + device.string() + " is inside the state directory " + state.string() +
            ": give the device directory a place outside the token's store";
    return false;
  }
  return true;
}

// Tells a service manager the daemon's state ("READY=1" once it serves,
// "STOPPING=1" when it begins to stop) with one datagram to the Unix socket
// named by $NOTIFY_SOCKET, the sd_notify protocol; a name beginning with '@'
// is in the abstract namespace. Without the variable there is nobody to tell.
void NotifyServiceManager(const char* state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(name);
  if (length >= sizeof address.sun_path) {
    Log(LogLevel::kWarning, "NOTIFY_SOCKET is too long for a socket address; not notifying");
    return;
  }
  std::memcpy(address.sun_path, name, length);
  if (name[0] == '@') address.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Log(LogLevel::kWarning, "notify socket: {}", std::strerror(errno));
    return;
  }
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  if (::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), size) < 0) {
    Log(LogLevel::kWarning, "notify {}: {}", name, std::strerror(errno));
  }
  ::close(fd);
}

struct TcpOptions {
  bool on = false;
  std::uint16_t port = 0;
  std::string secretFile;
};

int Serve(const std::filesystem::path& stateDir, const std::filesystem::path& deviceDir, bool daemonize,
          const std::string& pidFile, const TcpOptions& tcp) {
  // Readiness pipe: a detached child tells its parent whether it started.
  int ready[2] = {-1, -1};
  if (daemonize) {
    if (pipe2(ready, O_CLOEXEC) != 0) {
      Log(LogLevel::kError, "pipe: {}", std::strerror(errno));
      return 1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
      Log(LogLevel::kError, "fork: {}", std::strerror(errno));
      return 1;
    }
    if (pid > 0) {
      ::close(ready[1]);
      char ok = 0;
      const bool started = ::read(ready[0], &ok, 1) == 1 && ok == 1;
      return started ? 0 : 1;
    }
    ::close(ready[0]);
    setsid();
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      ::close(null);
    }
  }
  auto fail = [&](const std::string& message) {
    Log(LogLevel::kError, "{}", message);
    return 1;  // the parent sees the pipe close without the byte
  };

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string error;
  if (!DirectoriesApart(stateDir, deviceDir, error)) return fail(error);
  if (!LockStateDir(stateDir, error)) return fail(error);
  auto store = Store::Open(stateDir, error);
  if (!store) return fail(error);
  auto token = Token::Load(std::move(store), error);
  if (!token) return fail(error);
  if (SecretsInOwnPages() && !KeyAllocationsSecret()) {
    Log(LogLevel::kWarning, "OpenSSL's secure heap is not in use: private keys in use stay on its ordinary heap");
  }
  Server server(deviceDir, std::move(token));
  if (tcp.on) server.ListenTcp(tcp.port, tcp.secretFile);
  if (!server.Start(error)) return fail(error);
  if (!pidFile.empty()) {
    // Never through a link someone put in its place.
    const int fd = ::open(pidFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    const std::string text = std::to_string(getpid()) + "\n";
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      if (fd >= 0) ::close(fd);
      server.Stop();
      return fail("pid file " + pidFile + ": " + std::strerror(errno));
    }
    fchmod(fd, 0644);
    ::close(fd);
  }
  if (daemonize) {
    const char ok = 1;
    (void)!::write(ready[1], &ok, 1);
    ::close(ready[1]);
  }
  NotifyServiceManager("READY=1");
  int sig = 0;
  sigwait(&signals, &sig);
  Log(LogLevel::kInfo, "signal {}: stopping", sig);
  NotifyServiceManager("STOPPING=1");
  // Stop ends the listeners and joins every connection: a request being
  // served finishes, and every write the token acknowledged is committed.
  server.Stop();
  if (!pidFile.empty()) unlink(pidFile.c_str());
  return 0;
}

}  // namespace
}  // namespace sm::softtoken

int main(int argc, char** argv) {
  using namespace sm::softtoken;
  // Before anything allocates through OpenSSL: private keys' allocations go
  // to its secure heap (crypto.h).
  RouteKeyAllocations();
  umask(077);
  // The process holds master keys and unsealed secrets: no core dumps, and
  // no ptrace attach by other processes of the same user.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  CLI::App app;
  CommandLine c;
  BuildCommandLine(app, c);
  CLI11_PARSE(app, argc, argv);
  LogLevel l = LogLevel::kInfo;
  ParseLogLevel(c.level, l);
  SetLogLevel(l);

  if (*c.init) return RunInit(c.initDir, c.pin, c.pinFile, c.smPassword, c.smFile, c.iterations, c.weakKdf);
  if (*c.ctl) return RunControlClient(std::filesystem::path(c.deviceDir) / sm::devsvc::ControlSocketName(), c.words);
  if (c.stateDir.empty()) {
    std::cerr << "smtokend: --state-dir is required (provision one with: smtokend init --state-dir DIR)\n";
    return 2;
  }
  if (c.daemonize && c.pidFile.empty()) {
    std::cerr << "smtokend: --daemon needs --pid-file\n";
    return 2;
  }
  TcpOptions tcp;
  tcp.secretFile = c.tcpSecretFile;
  if (!c.tcpListen.empty()) {
    std::string error;
    if (!ParseTcpListen(c.tcpListen, tcp.port, error)) {
      std::cerr << "smtokend: " << error << "\n";
      return 2;
    }
    if (tcp.secretFile.empty()) {
      std::cerr << "smtokend: --tcp-listen needs --tcp-secret-file\n";
      return 2;
    }
    tcp.on = true;
  } else if (!tcp.secretFile.empty()) {
    std::cerr << "smtokend: --tcp-secret-file goes with --tcp-listen\n";
    return 2;
  }
  return Serve(c.stateDir, c.deviceDir, c.daemonize, c.pidFile, tcp);
}
