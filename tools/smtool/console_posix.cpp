// The console of console.h on POSIX: SIGINT, /dev/tty with termios, an
// eventfd as the remove event.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "console.h"
#include "output.h"
#include "secrets.h"

namespace smtool {

namespace {

volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) {
  if (g_interrupted != 0) {
    // Second Ctrl-C: the user insists.
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
    return;
  }
  g_interrupted = 1;
}

// Reads one line from the terminal byte by byte, so that nothing after it
// is consumed.
Ask ReadHiddenLine(int tty, SecretText& out, std::string& why) {
  while (true) {
    char c = 0;
    const ssize_t n = ::read(tty, &c, 1);
    if (n < 0 && errno == EINTR) {
      if (Interrupted()) return Ask::kInterrupted;
      continue;
    }
    if (n < 0) {
      why = std::strerror(errno);
      return Ask::kFailed;
    }
    if (n == 0 || c == '\n') break;
    if (!out.Push(c)) return Ask::kTooLong;
  }
  out.TrimCarriageReturn();
  return Ask::kOk;
}

}  // namespace

void PrepareProcess() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a read from the terminal or a pipe returns EINTR
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool Interrupted() { return g_interrupted != 0; }

bool IsTerminal(int fd) { return isatty(fd) != 0; }

int OpenForReading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int OpenForWriting(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

std::uint64_t RegularFileSize(int fd) {
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  return 0;
}

Ask AskWithoutEcho(std::string_view prompt, SecretText& out, std::string& why) {
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) return Ask::kNoTerminal;
  termios saved{};
  const bool haveTermios = tcgetattr(tty, &saved) == 0;
  if (haveTermios) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  (void)!::write(tty, prompt.data(), prompt.size());
  const Ask result = ReadHiddenLine(tty, out, why);
  if (haveTermios) tcsetattr(tty, TCSAFLUSH, &saved);
  (void)!::write(tty, "\n", 1);
  ::close(tty);
  return result;
}

std::string ErrorText(unsigned long code) { return std::strerror(static_cast<int>(code)); }

void Wipe(void* data, std::size_t length) {
  if (length > 0) explicit_bzero(data, length);
}

RemoveEvent::RemoveEvent() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw ToolError(Exit::kFailure, fmt::format("cannot make the remove event: {}", std::strerror(errno)));
  event_ = static_cast<std::uintptr_t>(fd);
}

RemoveEvent::~RemoveEvent() { ::close(static_cast<int>(event_)); }

std::uint32_t RemoveEvent::value() const { return static_cast<std::uint32_t>(event_); }

bool RemoveEvent::Signalled() const {
  pollfd p{static_cast<int>(event_), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

bool RemoveEvent::WaitOrInterrupt() const {
  // Ctrl-C is blocked except inside ppoll, so that it cannot slip in between
  // the check of the flag and the wait.
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigprocmask(SIG_BLOCK, &block, &previous);
  bool signalled = false;
  while (!signalled && !Interrupted()) {
    pollfd p{static_cast<int>(event_), POLLIN, 0};
    const int rc = ppoll(&p, 1, nullptr, &previous);
    if (rc < 0 && errno != EINTR) {
      const int error = errno;
      sigprocmask(SIG_SETMASK, &previous, nullptr);
      throw ToolError(Exit::kFailure, fmt::format("watch: waiting failed: {}", std::strerror(error)));
    }
    signalled = rc == 1 && (p.revents & POLLIN) != 0;
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  return signalled;
}

}  // namespace smtool
