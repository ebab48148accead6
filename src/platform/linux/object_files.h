// Machine-wide objects as files of the device directory, on POSIX.
//
// These are the POSIX backend's building blocks for the neutral kernel
// objects of platform/kernel_objects.h; the soft token and the tests use
// them directly to meet the library's objects from the other side.
//
// The library shares three machine-wide objects between processes (the
// removal event, the counter mutex and the shared data segment). On POSIX a
// machine-wide object named N is the file devsvc::ObjectPath gives for N
// (N with '\' replaced by '_') in the device directory:
//
//   * A process that holds an object keeps a shared open-file-description
//     lock on byte 0 of its file. The kernel drops it when the descriptor is
//     closed or the process dies, so an object lives exactly as long as some
//     process holds it.
//   * The opener that gets an exclusive lock on byte 0 is alone: it puts the
//     content into its initial state, then converts the lock to shared.
//   * An event's state is the first u32 of a page-sized shared mapping
//     (0 not signalled, 1 signalled). Whoever sets it wakes the shared
//     futex waiters on that word, as the device protocol asks; this
//     library itself waits through a FileWatch on the file (below).
//   * The mutex is an exclusive lock on byte 1 of its file; a holder that
//     dies releases it with its descriptors, so no process can deadlock the
//     others by dying.
//   * In a device directory its group may write, an object's file belongs
//     to the directory's group with mode 0660, whoever made it and whatever
//     their umask and primary group; it gets both before it has its name,
//     so every member of the group, root included, opens what another one
//     made. Elsewhere a file is its creator's alone (0600).
//
// Every wait here is unbounded and ends on an event; nothing polls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace sm::platform::linux_backend {

// An event's 32-bit state word: 0 not signalled, 1 signalled.
struct EventWord {
  std::uint32_t* word = nullptr;
  bool shared = false;  // lives in a mapping shared between processes
};

// Sets the word to 1 and wakes every futex waiter on it.
void SignalWord(EventWord e);

// A machine-wide object file held by this process (see above). Move-only.
class NamedObject {
 public:
  NamedObject() = default;
  NamedObject(NamedObject&& other) noexcept;
  NamedObject& operator=(NamedObject&& other) noexcept;
  NamedObject(const NamedObject&) = delete;
  NamedObject& operator=(const NamedObject&) = delete;
  ~NamedObject();

  // Opens or creates the object and maps its first `size` bytes. When this
  // opener is alone, the content is set to `initial` (zero-filled beyond).
  // Returns 0 or an errno value.
  int Open(const std::filesystem::path& dir, std::string_view name, std::size_t size,
           std::span<const std::uint8_t> initial);

  bool valid() const { return fd_ >= 0; }
  std::uint8_t* data() const { return static_cast<std::uint8_t*>(map_); }
  int fd() const { return fd_; }

 private:
  void Release();
  int fd_ = -1;
  void* map_ = nullptr;
  std::size_t mapSize_ = 0;
};

// A manual-reset event shared by every process that opens the same name.
// Created not signalled when no process holds it yet.
class NamedEvent {
 public:
  int Open(const std::filesystem::path& dir, std::string_view name);
  bool valid() const { return object_.valid(); }
  // Stores 1 and wakes the futex waiters; then touches the file's times, so
  // that a FileWatch on it wakes too.
  void Set();
  void Reset();
  bool IsSet() const;
  EventWord word() const;
  int fd() const { return object_.fd(); }

 private:
  NamedObject object_;
};

// Notice of changes to an object file, for a wait that also watches other
// descriptors with poll(). Some process writing the file, changing its times
// or closing a descriptor it could write through is noticed. Whoever sets a
// named event does one of these after its store: a device service writes the
// word (devsvc::SetNamedEvent) or stores it through a mapping, and closes its
// descriptor; a holder touches the times (NamedEvent::Set). The
// watch also wakes when other holders open and close the file; a waiter then
// reads the word again and waits on.
//
// The process has one inotify instance, whatever the number of watches:
// inotify instances are few per user (fs.inotify.max_user_instances) and
// shared by all of the user's programs. It is made by the first Open and
// closed with the last watch. The instance is level-triggered and shared, so
// whoever reads its notices passes them on: a waiter polls both fd() and
// wakeFd(); after a wake it calls Drain, which takes its own wake signal and
// then reads the instance's notices, writing the wakeFd() of every other
// watch of a file that changed. The waiter reads its word after Drain and
// before it polls again (library-design.md tells why no change is missed).
class FileWatch {
 public:
  FileWatch() = default;
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;
  ~FileWatch();

  // Watches `file`, which must be the file open as `heldFd` (a file put in
  // its place under the same name is refused with EINVAL). Returns 0 or an
  // errno value: EMFILE when the process has no inotify instance yet and the
  // user has none left (fs.inotify.max_user_instances).
  int Open(int heldFd, const std::filesystem::path& file);
  bool valid() const { return wake_ >= 0; }
  // The process's inotify instance: readable (POLLIN) once a change of some
  // watched file is queued and nobody has read it yet.
  int fd() const { return shared_; }
  // This watch's own eventfd: readable once another waiter read a notice of
  // this file's change.
  int wakeFd() const { return wake_; }
  // Takes this watch's wake signal, then every notice queued so far on the
  // instance, passing each on to the other watches of the changed file.
  void Drain() const;

 private:
  void Close();
  int shared_ = -1;
  int wake_ = -1;
  int wd_ = -1;
};

// A machine-wide mutex. Each NamedMutex has its own open file description,
// so two NamedMutex objects of one process exclude each other as well.
class NamedMutex {
 public:
  int Open(const std::filesystem::path& dir, std::string_view name);
  bool valid() const { return object_.valid(); }
  // Waits without limit. Returns 0 or an errno value.
  int Lock();
  void Unlock();

 private:
  NamedObject object_;
};

// A machine-wide data segment of `size` bytes, zero when created.
class SharedSegment {
 public:
  int Open(const std::filesystem::path& dir, std::string_view name, std::size_t size);
  bool valid() const { return object_.valid(); }
  std::uint8_t* data() const { return object_.data(); }
  int fd() const { return object_.fd(); }

 private:
  NamedObject object_;
};

// Lock slots: the bytes [first, first + count) of a file, each of which an
// open file description may hold with an exclusive OFD lock. The kernel
// drops a slot together with the description that holds it, also when its
// process dies, so the slots held are exactly the live holders. Callers
// serialise claims among themselves (the slots do not exclude two claimers
// racing for the same free byte: the loser just moves on to the next one).

// Claims the lowest free slot for `fd`'s description and stores it in
// `slot`. Returns 0, ENOSPC when every slot is held, or an errno value.
int ClaimLockSlot(int fd, std::uint64_t first, std::uint64_t count, std::uint64_t& slot);
// Releases a slot claimed through `fd`.
void ReleaseLockSlot(int fd, std::uint64_t slot);
// Stores in `held` how many slots descriptions other than `fd`'s hold.
// Returns 0 or an errno value.
int CountHeldSlots(int fd, std::uint64_t first, std::uint64_t count, std::uint64_t& held);

// The InstanceCounter is the number of lock slots held in the shared
// segment's file, one for each counted-in module; a reader may count them
// through any descriptor of that file that holds none of them itself.
inline constexpr std::uint64_t kCounterFirstSlot = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kCounterSlotCount = std::uint64_t{1} << 16;

}  // namespace sm::platform::linux_backend
