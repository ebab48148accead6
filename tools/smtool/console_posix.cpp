// The console of console.h on POSIX: SIGINT, /dev/tty with termios, an
// eventfd as the remove event.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/core.h>

#include "console.h"
#include "output.h"
#include "secrets.h"

namespace smtool {

namespace {

volatile sig_atomic_t g_interrupted = 0;
// The output being written, for the second Ctrl-C to remove (unlink is
// async-signal-safe).
const char* volatile g_removeOnExit = nullptr;

void OnInterrupt(int) {
  if (g_interrupted != 0) {
    // Second Ctrl-C: the user insists; no partial output stays behind.
    if (const char* path = g_removeOnExit) ::unlink(path);
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
    return;
  }
  g_interrupted = 1;
}

// Waits until the terminal has input (true) or Ctrl-C is pressed (false).
// Ctrl-C is blocked except inside ppoll, so that one pressed just before
// the wait cannot leave it waiting.
bool WaitForInput(int fd) {
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigprocmask(SIG_BLOCK, &block, &previous);
  bool ready = false;
  while (!ready && !Interrupted()) {
    pollfd p{fd, POLLIN, 0};
    const int rc = ppoll(&p, 1, nullptr, &previous);
    if (rc < 0 && errno != EINTR) break;  // the read reports it
    ready = rc == 1;
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  return !Interrupted();
}

// Reads one line from the terminal byte by byte, so that nothing after it
// is consumed.
Ask ReadHiddenLine(int tty, SecretText& out, std::string& why) {
  while (true) {
    if (!WaitForInput(tty)) return Ask::kInterrupted;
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

std::size_t PageRound(std::size_t bytes) {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (bytes == 0 ? 1 : bytes + page - 1) / page * page;
}

}  // namespace

void KeepOutOfDumps() { prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

void* AllocateSecretPages(std::size_t bytes) {
  const std::size_t length = PageRound(bytes);
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  madvise(p, length, MADV_DONTDUMP);
  // Best effort: with a small RLIMIT_MEMLOCK the pages stay swappable.
  mlock(p, length);
  return p;
}

void FreeSecretPages(void* pages, std::size_t bytes) noexcept {
  if (pages == nullptr) return;
  const std::size_t length = PageRound(bytes);
  explicit_bzero(pages, length);
  munmap(pages, length);  // also ends the lock
}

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

Target InspectTarget(const std::string& path, std::string& resolved) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    resolved = path;
    return Target::kMissing;
  }
  if (!S_ISREG(st.st_mode)) return Target::kOther;
  // Replacing a symbolic link would put the file in the link's place: the
  // file it points to is the one replaced.
  char* real = ::realpath(path.c_str(), nullptr);
  resolved = real != nullptr ? real : path;
  std::free(real);
  return Target::kRegular;
}

int CreateBeside(const std::string& target, std::string& temp, std::string& why) {
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string pattern = dir + "." + name + ".smtool-XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(fd, st.st_mode & 07777);
  temp = pattern;
  return fd;
}

std::string SyncAndClose(int fd) {
  std::string why;
  if (::fsync(fd) != 0) why = std::strerror(errno);
  if (::close(fd) != 0 && why.empty()) why = std::strerror(errno);
  return why;
}

std::string ReplaceWith(const std::string& temp, const std::string& target) {
  if (::rename(temp.c_str(), target.c_str()) != 0) return std::strerror(errno);
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  // The rename has taken effect; syncing the directory makes it survive a
  // crash where the file system supports it.
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  return {};
}

void RemoveFile(const std::string& path) { ::unlink(path.c_str()); }

void RemoveOnForcedExit(const char* path) { g_removeOnExit = path; }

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

bool RemoveEvent::Signalled() const { return SignalledWithin(0); }

bool RemoveEvent::SignalledWithin(int milliseconds) const {
  pollfd p{static_cast<int>(event_), POLLIN, 0};
  int rc = 0;
  while ((rc = ::poll(&p, 1, milliseconds)) < 0 && errno == EINTR) {
  }
  return rc == 1 && (p.revents & POLLIN) != 0;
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
