#include "platform/linux/object_files.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "devsvc/device_directory.h"

namespace sm::platform::linux_backend {
namespace {

constexpr std::size_t kPageSize = 4096;

std::atomic_ref<std::uint32_t> Atomic(std::uint32_t* word) { return std::atomic_ref<std::uint32_t>(*word); }

long Futex(std::uint32_t* word, int op, std::uint32_t value, bool shared) {
  if (!shared) op |= FUTEX_PRIVATE_FLAG;
  return syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
}

int LockByte(int fd, short type, off_t byte, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Who may open an object file made in `dir`. In a directory its group may
// write (a device directory shared by a group), the file belongs to the
// directory's group with read and write for it, whatever the creator's
// umask and primary group: any member, root included, may be the first to
// open an object, and every other member must open it after. Elsewhere it
// is the creator's alone.
struct ObjectAccess {
  mode_t mode = 0600;
  gid_t group = static_cast<gid_t>(-1);  // -1: the creator's
};

int JudgeObjectAccess(const std::filesystem::path& dir, ObjectAccess& wanted) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return errno;
  if ((st.st_mode & S_IWGRP) != 0) wanted = {0660, st.st_gid};
  return 0;
}

// Gives a file just made its group and mode; the umask must not narrow what
// the directory asks for, nor the creator's primary group decide who shares
// it. The group is changed only when the file does not have it already (a
// setgid directory gives it, or the creator's primary group is the one).
int SetObjectAccess(int fd, const ObjectAccess& wanted) {
  if (wanted.group != static_cast<gid_t>(-1)) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return errno;
    if (st.st_gid != wanted.group && fchown(fd, static_cast<uid_t>(-1), wanted.group) != 0) return errno;
  }
  return fchmod(fd, wanted.mode) != 0 ? errno : 0;
}

// Makes the object's file complete before it has a name: an unnamed file in
// the directory, given its group and mode, then linked under its name. No
// other process can open it in between with the umask's mode or the
// creator's group, so a member that comes a moment later is never refused.
// 0 with `fd` set once it is linked; EEXIST when someone else made it first;
// EOPNOTSUPP when this cannot be done here (a file system without unnamed
// files, no /proc, or a link the system refuses): the caller then makes the
// file under its name, and that reports what is really wrong, if anything.
int CreateLinked(const std::filesystem::path& dir, const std::filesystem::path& file, const ObjectAccess& wanted,
                 int& fd) {
  fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, wanted.mode);
  if (fd < 0) return errno == EISDIR || errno == EINVAL ? EOPNOTSUPP : errno;
  int err = SetObjectAccess(fd, wanted);
  if (err == 0) {
    // linkat with AT_EMPTY_PATH needs a capability; the descriptor's /proc
    // name links the same file without one.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, file.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      err = errno == EEXIST ? EEXIST : EOPNOTSUPP;
    }
  }
  if (err != 0) {
    close(fd);
    fd = -1;
  }
  return err;
}

// Opens the object's file, creating it exclusively when it is missing.
int OpenObjectFile(const std::filesystem::path& dir, const std::filesystem::path& file, int& fd) {
  bool unnamedFiles = true;
  for (;;) {
    fd = open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) return 0;
    if (errno != ENOENT) return errno;
    ObjectAccess wanted;
    if (int err = JudgeObjectAccess(dir, wanted); err != 0) return err;
    if (unnamedFiles) {
      const int err = CreateLinked(dir, file, wanted, fd);
      if (err == 0) return 0;
      if (err == EEXIST) continue;
      if (err != EOPNOTSUPP) return err;
      unnamedFiles = false;
    }
    // Without unnamed files: made under its name, then given its group and
    // mode at once. A member opening it in that moment may be refused.
    fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, wanted.mode);
    if (fd >= 0) {
      if (const int err = SetObjectAccess(fd, wanted); err != 0) {
        unlink(file.c_str());
        close(fd);
        fd = -1;
        return err;
      }
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
}

}  // namespace

void SignalWord(EventWord e) {
  Atomic(e.word).store(1, std::memory_order_release);
  Futex(e.word, FUTEX_WAKE, INT_MAX, e.shared);
}

// --- NamedObject -----------------------------------------------------------

NamedObject::NamedObject(NamedObject&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      map_(std::exchange(other.map_, nullptr)),
      mapSize_(std::exchange(other.mapSize_, 0)) {}

NamedObject& NamedObject::operator=(NamedObject&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    map_ = std::exchange(other.map_, nullptr);
    mapSize_ = std::exchange(other.mapSize_, 0);
  }
  return *this;
}

NamedObject::~NamedObject() { Release(); }

void NamedObject::Release() {
  if (map_ != nullptr) munmap(map_, mapSize_);
  if (fd_ >= 0) close(fd_);  // drops the holder's lock
  fd_ = -1;
  map_ = nullptr;
  mapSize_ = 0;
}

int NamedObject::Open(const std::filesystem::path& dir, std::string_view name, std::size_t size,
                      std::span<const std::uint8_t> initial) {
  Release();
  int fd = -1;
  if (int err = OpenObjectFile(dir, devsvc::ObjectPath(dir, name), fd); err != 0) return err;

  const std::size_t fileSize = size == 0 ? 0 : (size + kPageSize - 1) / kPageSize * kPageSize;
  int err = LockByte(fd, F_WRLCK, 0, false);
  if (err == 0) {
    // Alone with the object: give it its initial state. The file is never
    // shrunk, so a device service that maps it meanwhile cannot fault.
    struct stat st {};
    if (fstat(fd, &st) != 0) err = errno;
    if (err == 0 && static_cast<std::size_t>(st.st_size) < fileSize && ftruncate(fd, static_cast<off_t>(fileSize)) != 0) {
      err = errno;
    }
    if (err == 0 && fileSize > 0) {
      std::uint8_t page[kPageSize] = {};
      for (std::size_t off = 0; off < fileSize && err == 0; off += kPageSize) {
        std::memset(page, 0, sizeof page);
        if (off < initial.size()) {
          std::memcpy(page, initial.data() + off, std::min(initial.size() - off, kPageSize));
        }
        if (pwrite(fd, page, kPageSize, static_cast<off_t>(off)) != static_cast<ssize_t>(kPageSize)) {
          err = errno != 0 ? errno : EIO;
        }
      }
    }
    if (err == 0) err = LockByte(fd, F_RDLCK, 0, false);  // atomic conversion
  } else if (err == EAGAIN || err == EACCES) {
    // Somebody holds it, or is initialising it: wait for the shared lock.
    err = LockByte(fd, F_RDLCK, 0, true);
  }
  if (err != 0) {
    close(fd);
    return err;
  }

  if (fileSize > 0) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < fileSize) {
      close(fd);
      return EINVAL;  // a holder made the file with another size
    }
    void* map = mmap(nullptr, fileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      err = errno;
      close(fd);
      return err;
    }
    map_ = map;
    mapSize_ = fileSize;
  }
  fd_ = fd;
  return 0;
}

// --- NamedEvent --------------------------------------------------------------

int NamedEvent::Open(const std::filesystem::path& dir, std::string_view name) {
  return object_.Open(dir, name, sizeof(std::uint32_t), {});
}

EventWord NamedEvent::word() const {
  return {reinterpret_cast<std::uint32_t*>(object_.data()), true};
}

void NamedEvent::Set() {
  SignalWord(word());
  futimens(object_.fd(), nullptr);
}

void NamedEvent::Reset() { Atomic(word().word).store(0, std::memory_order_release); }

bool NamedEvent::IsSet() const { return Atomic(word().word).load(std::memory_order_acquire) != 0; }

// --- FileWatch ---------------------------------------------------------------
//
// The process's inotify instance and the watches that share it. Adding a
// watch, removing one and reading the instance's notices all happen under
// the mutex, so a reader passes each notice on to every watch registered
// when the notice was queued.

namespace {

constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DONT_FOLLOW;

struct WatchRegistry {
  std::mutex mutex;
  int fd = -1;
  std::vector<const FileWatch*> watches;
};

// Never destroyed: a watcher thread may still be leaving its wait while the
// process exits.
WatchRegistry& Registry() {
  static WatchRegistry* const registry = new WatchRegistry;
  return *registry;
}

void WriteWake(int fd) {
  const std::uint64_t one = 1;
  ssize_t n;
  do {
    n = write(fd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

}  // namespace

FileWatch::~FileWatch() { Close(); }

void FileWatch::Close() {
  if (wake_ < 0) return;
  WatchRegistry& r = Registry();
  {
    std::lock_guard lock(r.mutex);
    std::erase(r.watches, this);
    const bool shared = std::any_of(r.watches.begin(), r.watches.end(), [this](const FileWatch* w) { return w->wd_ == wd_; });
    if (!shared && wd_ >= 0) inotify_rm_watch(r.fd, wd_);
    if (r.watches.empty()) {
      close(r.fd);
      r.fd = -1;
    }
  }
  close(wake_);
  wake_ = -1;
  shared_ = -1;
  wd_ = -1;
}

int FileWatch::Open(int heldFd, const std::filesystem::path& file) {
  Close();
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return errno;
  WatchRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  if (r.fd < 0) {
    r.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (r.fd < 0) {
      const int err = errno;
      close(wake);
      return err;
    }
  }
  // Another watch of the same file gets the same watch descriptor back; the
  // mask stays what it was.
  const int wd = inotify_add_watch(r.fd, file.c_str(), kWatchMask);
  int err = wd < 0 ? errno : 0;
  // The watch is on whatever the name meant when it was added: it must be
  // the file this process holds.
  if (err == 0) {
    struct stat named {};
    struct stat held {};
    if (lstat(file.c_str(), &named) != 0 || fstat(heldFd, &held) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino) {
      err = EINVAL;
    }
  }
  if (err == 0) {
    try {
      r.watches.push_back(this);
    } catch (const std::bad_alloc&) {
      err = ENOMEM;
    }
  }
  if (err != 0) {
    const bool used = std::any_of(r.watches.begin(), r.watches.end(), [wd](const FileWatch* w) { return w->wd_ == wd; });
    if (wd >= 0 && !used) inotify_rm_watch(r.fd, wd);
    if (r.watches.empty()) {
      close(r.fd);
      r.fd = -1;
    }
    close(wake);
    return err;
  }
  shared_ = r.fd;
  wake_ = wake;
  wd_ = wd;
  return 0;
}

void FileWatch::Drain() const {
  std::uint64_t count = 0;
  ssize_t n;
  do {
    n = read(wake_, &count, sizeof count);
  } while (n < 0 && errno == EINTR);

  WatchRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    n = read(r.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN: nothing more queued
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      // A lost notice (the queue overflowed) could have been anyone's.
      const bool everyone = (event.mask & IN_Q_OVERFLOW) != 0;
      for (const FileWatch* w : r.watches) {
        // This waiter reads its own word after the drain.
        if (w != this && (everyone || w->wd_ == event.wd)) WriteWake(w->wake_);
      }
    }
  }
}

// --- NamedMutex --------------------------------------------------------------

int NamedMutex::Open(const std::filesystem::path& dir, std::string_view name) {
  return object_.Open(dir, name, 0, {});
}

int NamedMutex::Lock() { return LockByte(object_.fd(), F_WRLCK, 1, true); }

void NamedMutex::Unlock() { LockByte(object_.fd(), F_UNLCK, 1, false); }

// --- SharedSegment -----------------------------------------------------------

int SharedSegment::Open(const std::filesystem::path& dir, std::string_view name, std::size_t size) {
  return object_.Open(dir, name, size, {});
}

// --- Lock slots ----------------------------------------------------------------

namespace {

// Counts the locks of other descriptions that lie in [lo, hi). F_OFD_GETLK
// reports one conflicting lock, not necessarily the lowest; the ranges on
// either side of it are searched the same way, so each call either finds a
// further lock or proves a range free.
int CountHeldIn(int fd, off_t lo, off_t hi, std::uint64_t& held) {
  if (lo >= hi) return 0;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = lo;
  fl.l_len = hi - lo;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return errno;
  if (fl.l_type == F_UNLCK) return 0;
  ++held;
  const off_t start = std::max(fl.l_start, lo);
  const off_t end = fl.l_len == 0 ? hi : std::min(fl.l_start + fl.l_len, hi);
  if (int err = CountHeldIn(fd, lo, start, held); err != 0) return err;
  return CountHeldIn(fd, end, hi, held);
}

}  // namespace

int ClaimLockSlot(int fd, std::uint64_t first, std::uint64_t count, std::uint64_t& slot) {
  for (std::uint64_t i = 0; i < count; ++i) {
    const int err = LockByte(fd, F_WRLCK, static_cast<off_t>(first + i), false);
    if (err == 0) {
      slot = first + i;
      return 0;
    }
    if (err != EAGAIN && err != EACCES) return err;
  }
  return ENOSPC;
}

void ReleaseLockSlot(int fd, std::uint64_t slot) { LockByte(fd, F_UNLCK, static_cast<off_t>(slot), false); }

int CountHeldSlots(int fd, std::uint64_t first, std::uint64_t count, std::uint64_t& held) {
  held = 0;
  return CountHeldIn(fd, static_cast<off_t>(first), static_cast<off_t>(first + count), held);
}

}  // namespace sm::platform::linux_backend
