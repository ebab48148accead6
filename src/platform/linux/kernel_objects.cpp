// The kernel objects of platform/kernel_objects.h on POSIX: object files of
// the device directory (object_files.h), eventfds for the local events and
// the application's remove event, and std::thread for the library's threads.
#include "platform/kernel_objects.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "devsvc/device_directory.h"
#include "platform/device_file.h"
#include "platform/linux/errors.h"
#include "platform/linux/kernel_object_state.h"
#include "platform/linux/object_files.h"

namespace sm::platform {

namespace {

// Size of the data segment that holds the InstanceCounter in its first word.
constexpr std::size_t kSharedSegmentSize = 260;
constexpr std::string_view kSharedSegmentName = "TARNO012";

template <typename State>
OsError Make(std::unique_ptr<State>& state) {
  state.reset(new (std::nothrow) State);
  return state ? OsError::kNone : OsError::kNoMemory;
}

}  // namespace

OsError linux_backend::Translate(int error) {
  switch (error) {
    case 0:
      return OsError::kNone;
    case ENOENT:
    case ENOTDIR:
    case ECONNREFUSED:
      return OsError::kNotFound;
    case EACCES:
    case EPERM:
    case ELOOP:
      return OsError::kAccessDenied;
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case ENOSPC:
    case EAGAIN:
      return OsError::kNoMemory;
    case EINVAL:
    case ENAMETOOLONG:
      return OsError::kInvalid;
    case ENODEV:
    case EPIPE:
    case ECONNRESET:
      return OsError::kBroken;
    default:
      return OsError::kOther;
  }
}

// A request's code is an errno value: the kernel's, or the one the device
// service put in its reply.
OsError TranslateRequestError(std::uint32_t error) { return linux_backend::Translate(static_cast<int>(error)); }

// --- NamedEvent --------------------------------------------------------------

NamedEvent::NamedEvent() = default;
NamedEvent::~NamedEvent() = default;

OsError NamedEvent::Open(std::string_view name) {
  if (OsError e = Make(state_); e != OsError::kNone) return e;
  try {
    state_->name.assign(name);
  } catch (const std::bad_alloc&) {
    state_.reset();
    return OsError::kNoMemory;
  }
  const std::filesystem::path dir = devsvc::DeviceDirectory();
  int err = state_->event.Open(dir, name);
  if (err == 0) err = state_->watch.Open(state_->event.fd(), devsvc::ObjectPath(dir, name));
  if (err != 0) state_.reset();
  return linux_backend::Translate(err);
}

bool NamedEvent::valid() const { return state_ && state_->event.valid(); }

std::span<const std::uint8_t> NamedEvent::RegistrationBytes() const {
  // The device service knows the event by its name.
  if (!state_) return {};
  return {reinterpret_cast<const std::uint8_t*>(state_->name.data()), state_->name.size()};
}

// --- NamedMutex --------------------------------------------------------------

struct NamedMutex::State {
  linux_backend::NamedMutex mutex;
};

NamedMutex::NamedMutex() = default;
NamedMutex::~NamedMutex() = default;

OsError NamedMutex::Open(std::string_view name) {
  if (OsError e = Make(state_); e != OsError::kNone) return e;
  const int err = state_->mutex.Open(devsvc::DeviceDirectory(), name);
  if (err != 0) state_.reset();
  return linux_backend::Translate(err);
}

bool NamedMutex::valid() const { return state_ && state_->mutex.valid(); }

OsError NamedMutex::Lock() { return state_ ? linux_backend::Translate(state_->mutex.Lock()) : OsError::kInvalid; }

void NamedMutex::Unlock() {
  if (state_) state_->mutex.Unlock();
}

// --- SharedCounter -----------------------------------------------------------
//
// The InstanceCounter is not a number kept in the segment: it is the number
// of lock slots of the segment's file that are held (linux_backend::ClaimLockSlot).
// Each counted-in module holds one slot through its own open file
// description, and the kernel drops it with the description, so a process
// that dies stops counting at once. The slots lie far beyond the segment's
// content and the holders' lock on byte 0. The registration flag is one byte
// just past the segment's page: the opener that initialises the segment
// never writes there, so it survives while no module is open at all.

namespace {

using linux_backend::kCounterFirstSlot;
using linux_backend::kCounterSlotCount;
constexpr off_t kRegisteredFlag = 4096;

}  // namespace

struct SharedCounter::State {
  linux_backend::SharedSegment segment;
  std::uint64_t slot = 0;
  bool countedIn = false;
};

SharedCounter::SharedCounter() = default;
SharedCounter::~SharedCounter() = default;

OsError SharedCounter::Open() {
  if (OsError e = Make(state_); e != OsError::kNone) return e;
  const int err = state_->segment.Open(devsvc::DeviceDirectory(), kSharedSegmentName, kSharedSegmentSize);
  if (err != 0) state_.reset();
  return linux_backend::Translate(err);
}

bool SharedCounter::valid() const { return state_ && state_->segment.valid(); }

OsError SharedCounter::CountIn() {
  if (!valid()) return OsError::kInvalid;
  if (state_->countedIn) return OsError::kNone;
  const int err = linux_backend::ClaimLockSlot(state_->segment.fd(), kCounterFirstSlot, kCounterSlotCount, state_->slot);
  if (err != 0) return linux_backend::Translate(err);
  state_->countedIn = true;
  return OsError::kNone;
}

void SharedCounter::CountOut() {
  if (!valid() || !state_->countedIn) return;
  linux_backend::ReleaseLockSlot(state_->segment.fd(), state_->slot);
  state_->countedIn = false;
}

std::int32_t SharedCounter::Others() const {
  if (!valid()) return 0;
  std::uint64_t held = 0;
  // A failed count reports what was found so far: at worst a registration
  // is kept or made that a full count would have withdrawn or skipped.
  linux_backend::CountHeldSlots(state_->segment.fd(), kCounterFirstSlot, kCounterSlotCount, held);
  return static_cast<std::int32_t>(held);
}

bool SharedCounter::registered() const {
  if (!valid()) return false;
  std::uint8_t flag = 0;
  ssize_t n;
  do {
    n = pread(state_->segment.fd(), &flag, 1, kRegisteredFlag);
  } while (n < 0 && errno == EINTR);
  return n == 1 && flag != 0;
}

void SharedCounter::setRegistered(bool registered) {
  if (!valid()) return;
  const std::uint8_t flag = registered ? 1 : 0;
  ssize_t n;
  do {
    n = pwrite(state_->segment.fd(), &flag, 1, kRegisteredFlag);
  } while (n < 0 && errno == EINTR);
}

// --- LocalEvent ----------------------------------------------------------------

LocalEvent::State::~State() {
  if (fd >= 0) close(fd);
}

bool LocalEvent::State::Take() {
  if (manualReset) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  }
  std::uint64_t count = 0;
  ssize_t n;
  do {
    n = read(fd, &count, sizeof count);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof count);
}

LocalEvent::LocalEvent() = default;
LocalEvent::~LocalEvent() = default;

OsError LocalEvent::Create(bool manualReset, bool initiallySet) {
  if (OsError e = Make(state_); e != OsError::kNone) return e;
  state_->manualReset = manualReset;
  state_->fd = eventfd(initiallySet ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state_->fd < 0) {
    const int err = errno;
    state_.reset();
    return linux_backend::Translate(err);
  }
  return OsError::kNone;
}

bool LocalEvent::valid() const { return state_ != nullptr; }

void LocalEvent::Set() {
  // The count only grows while set; one read (Reset, or the wait that takes
  // an auto-reset event) brings it back to 0.
  const std::uint64_t one = 1;
  ssize_t n;
  do {
    n = write(state_->fd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

void LocalEvent::Reset() {
  std::uint64_t count = 0;
  ssize_t n;
  do {
    n = read(state_->fd, &count, sizeof count);
  } while (n < 0 && errno == EINTR);
}

void LocalEvent::Wait() {
  while (!state_->Take()) {
    // Another waiter may take an auto-reset signal between the wake and the
    // read; the loop then sleeps again.
    pollfd p{state_->fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
  }
}

// --- Waits and signals -----------------------------------------------------------

linux_backend::WaitEnd linux_backend::WaitForEvents(const platform::NamedEvent::State& first, platform::LocalEvent::State& second, int connection,
                                    const std::atomic<bool>* shutByLibrary) {
  // The named event wakes this wait through the process's inotify instance,
  // shared with every other watch, or through its own eventfd when another
  // waiter read the instance's notice first (FileWatch).
  pollfd fds[4] = {{first.watch.fd(), POLLIN, 0},
                   {first.watch.wakeFd(), POLLIN, 0},
                   {second.fd, POLLIN, 0},
                   {connection, POLLRDHUP, 0}};
  nfds_t count = connection >= 0 ? 4 : 3;
  for (;;) {
    // The word is read after the watch is armed (it was, when the event was
    // opened) and after every drain, so a set between the read and the poll
    // leaves the instance readable or this watch's eventfd written.
    if (first.event.IsSet()) return WaitEnd::kFirst;
    if (second.Take()) return WaitEnd::kSecond;
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return WaitEnd::kFailed;
    }
    if (((fds[0].revents | fds[1].revents | fds[2].revents) & POLLNVAL) != 0) return WaitEnd::kFailed;
    if (((fds[0].revents | fds[1].revents) & POLLIN) != 0) first.watch.Drain();
    if (count == 4 && fds[3].revents != 0) {
      // POLLRDHUP, POLLHUP or POLLERR: the peer is gone, unless this process
      // shut the socket down itself.
      if (shutByLibrary == nullptr || !shutByLibrary->load(std::memory_order_acquire)) {
        if (!first.event.IsSet()) return WaitEnd::kConnection;
      }
      count = 3;
    }
  }
}

int WaitForFirst(const NamedEvent& first, LocalEvent& second) {
  if (!first.state_ || !second.state_) return -1;
  switch (linux_backend::WaitForEvents(*first.state_, *second.state_)) {
    case linux_backend::WaitEnd::kFirst:
      return 0;
    case linux_backend::WaitEnd::kSecond:
      return 1;
    default:
      return -1;
  }
}

bool RemovalEndsRegistration() { return true; }

void SignalApplicationEvent(std::uint32_t event) {
  // The application's remove event is an eventfd: it takes an 8-byte count.
  const std::uint64_t one = 1;
  ssize_t n;
  do {
    n = write(static_cast<int>(event), &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

// --- Thread ----------------------------------------------------------------------

struct Thread::State {
  std::thread thread;
};

Thread::Thread() = default;
Thread::~Thread() = default;

OsError Thread::Start(Entry entry, void* context) {
  if (OsError e = Make(state_); e != OsError::kNone) return e;
  try {
    state_->thread = std::thread(entry, context);
  } catch (const std::system_error& e) {
    state_.reset();
    return linux_backend::Translate(e.code().value());
  }
  return OsError::kNone;
}

bool Thread::joinable() const { return state_ && state_->thread.joinable(); }

void Thread::Join() {
  if (joinable()) state_->thread.join();
}

}  // namespace sm::platform
