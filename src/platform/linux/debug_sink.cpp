// Where the debug log's lines go on Linux (base/debug_log.h): standard
// error, or the file SECMODULE_DEBUG_FILE names. The file is opened once,
// at the first line, for appending, created 0600; a symbolic link, or
// anything but a regular file, in its place is refused (someone could have
// put it there to have the log written elsewhere), and the lines then go
// to standard error behind one line that says so.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/debug_log.h"
#include "platform/device_file.h"

namespace sm::debug_log {
namespace {

void WriteAll(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a log that cannot be written is not the caller's failure
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

int OpenSink() noexcept {
  const char* path = std::getenv("SECMODULE_DEBUG_FILE");
  if (path == nullptr || path[0] == '\0') return STDERR_FILENO;
  // O_NONBLOCK: a FIFO without a reader fails the open instead of hanging
  // the first call; the file is refused below anyway.
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  int error = errno;
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
    error = EINVAL;
    ::close(fd);
  }
  Line note("secmodule");
  note << "debug log: " << path << " refused (" << platform::SystemErrorName(static_cast<std::uint32_t>(error))
       << "): a symbolic link, not a regular file or not writable; logging to standard error";
  WriteAll(STDERR_FILENO, note.Text());
  return STDERR_FILENO;
}

}  // namespace

void Write(std::string_view line) noexcept {
  static const int fd = OpenSink();
  WriteAll(fd, line);
}

}  // namespace sm::debug_log

namespace sm::platform {

std::string_view SystemErrorName(std::uint32_t error) {
  const char* name = ::strerrorname_np(static_cast<int>(error));
  return name != nullptr ? std::string_view(name) : std::string_view("errno");
}

}  // namespace sm::platform
