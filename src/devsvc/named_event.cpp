#include "devsvc/named_event.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "devsvc/device_directory.h"

namespace sm::devsvc {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

EventOutcome SetNamedEvent(const std::filesystem::path& dir, std::string_view name, std::string& reason) {
  // O_NONBLOCK: opening a FIFO or a device node must not wait or act; such
  // a file is refused below anyway.
  const Fd fd(::open(ObjectPath(dir, name).c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return EventOutcome::kAbsent;
    reason = errno == ELOOP ? "a symbolic link" : std::string("cannot open: ") + std::strerror(errno);
    return EventOutcome::kNotAnEvent;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    reason = std::string("fstat: ") + std::strerror(errno);
    return EventOutcome::kNotAnEvent;
  }
  if (!S_ISREG(st.st_mode)) {
    reason = "not a regular file";
    return EventOutcome::kNotAnEvent;
  }
  if (st.st_nlink != 1) {
    reason = "a file with more than one name";
    return EventOutcome::kNotAnEvent;
  }
  if (static_cast<std::uint64_t>(st.st_size) != kNamedEventFileSize) {
    reason = "a file of " + std::to_string(st.st_size) + " bytes, not an event's " +
             std::to_string(kNamedEventFileSize);
    return EventOutcome::kNotAnEvent;
  }
  // A holder keeps a shared lock on byte 0, which an exclusive lock would
  // conflict with.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (fcntl(fd.get(), F_OFD_GETLK, &fl) != 0) {
    reason = std::string("F_OFD_GETLK: ") + std::strerror(errno);
    return EventOutcome::kNotAnEvent;
  }
  if (fl.l_type == F_UNLCK) return EventOutcome::kNotHeld;
  std::uint32_t word = 0;
  if (pread(fd.get(), &word, sizeof word, 0) != static_cast<ssize_t>(sizeof word)) {
    reason = "its state word cannot be read";
    return EventOutcome::kNotAnEvent;
  }
  if (word > 1) {
    reason = "its first word is not an event state";
    return EventOutcome::kNotAnEvent;
  }
  // The word goes in through the file rather than a store into a mapping: a
  // holder that truncated the file meanwhile only gets the word written into
  // its own file, where a store into the mapping would fault the service.
  // 0 and 1 differ in one byte, so no waiter can read a torn value.
  if (word == 0) {
    const std::uint32_t one = 1;
    if (pwrite(fd.get(), &one, sizeof one, 0) != static_cast<ssize_t>(sizeof one)) {
      reason = std::string("cannot write its state word: ") + std::strerror(errno);
      return EventOutcome::kNotAnEvent;
    }
  }
  // Waiters sleep on the word's address in their mapping of the file; the
  // wake needs a mapping of the same page, which the kernel reads without
  // this process touching it.
  void* map = mmap(nullptr, kNamedEventFileSize, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) {
    reason = std::string("mmap: ") + std::strerror(errno);
    return EventOutcome::kNotAnEvent;
  }
  syscall(SYS_futex, static_cast<std::uint32_t*>(map), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  munmap(map, kNamedEventFileSize);
  return EventOutcome::kSet;
}

bool NamedEventIsSet(const std::filesystem::path& dir, std::string_view name) {
  const int fd = ::open(ObjectPath(dir, name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::uint32_t word = 0;
  ssize_t n;
  do {
    n = pread(fd, &word, sizeof word, 0);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == static_cast<ssize_t>(sizeof word) && word != 0;
}

}  // namespace sm::devsvc
