// The kernel objects of platform/kernel_objects.h on POSIX: object files of
// the device directory (object_files.h), an eventfd for the application's
// remove event and std::thread for the library's threads.
#include "platform/kernel_objects.h"

#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "platform/posix/errors.h"
#include "platform/posix/object_files.h"

namespace sm::platform {

namespace {

// Size of the data segment that holds the InstanceCounter in its first word.
constexpr std::size_t kSharedSegmentSize = 260;
constexpr std::string_view kSharedSegmentName = "TARNO012";

// Allocates a fresh State into the wrapper's pointer. The old State, if there was one, is
// destroyed even when the allocation fails, so a caller that gets kNoMemory is left with a null
// state_.
template <typename State>
OsError Make(std::unique_ptr<State>& state) {
  state.reset(new (std::nothrow) State);
  return state ? OsError::kNone : OsError::kNoMemory;
}

}  // namespace

// Folds errno values into the few OsError kinds callers tell apart. The mapping loses detail:
// EMFILE and ENOSPC both come back as kNoMemory.
OsError posix::Translate(int error) {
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
    // Thread creation reports exhausted thread resources as EAGAIN, and Thread::Start sends its
    // error through here.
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

// --- NamedEvent --------------------------------------------------------------

struct NamedEvent::State {
  posix::NamedEvent event;
  std::string name;
};

NamedEvent::NamedEvent() = default;
// Defaulted here rather than in the class because unique_ptr can only delete State where the type
// is complete. The other wrappers follow the same pattern.
NamedEvent::~NamedEvent() = default;

OsError NamedEvent::Open(std::string_view name) {
  if (OsError e = Make(state_); e != OsError::kNone) return e;
  try {
    // The name is copied before the event is opened, so running out of memory here leaves no
    // opened event to undo.
    state_->name.assign(name);
  } catch (const std::bad_alloc&) {
    state_.reset();
    return OsError::kNoMemory;
  }
  const int err = state_->event.Open(posix::DeviceDirectory(), name);
  // A failed open drops the whole State, so valid() turns false and RegistrationBytes() is empty.
  if (err != 0) state_.reset();
  return posix::Translate(err);
}

bool NamedEvent::valid() const { return state_ && state_->event.valid(); }

std::span<const std::uint8_t> NamedEvent::RegistrationBytes() const {
  // The device service knows the event by its name.
  if (!state_) return {};
  // The span points into state_->name and holds until the next Open or the destructor. It carries
  // no terminating zero: the name "abc" gives 3 bytes.
  return {reinterpret_cast<const std::uint8_t*>(state_->name.data()), state_->name.size()};
}

// --- NamedMutex --------------------------------------------------------------

struct NamedMutex::State {
  posix::NamedMutex mutex;
};

NamedMutex::NamedMutex() = default;
NamedMutex::~NamedMutex() = default;

OsError NamedMutex::Open(std::string_view name) {
  if (OsError e = Make(state_); e != OsError::kNone) return e;
  const int err = state_->mutex.Open(posix::DeviceDirectory(), name);
  if (err != 0) state_.reset();
  return posix::Translate(err);
}

bool NamedMutex::valid() const { return state_ && state_->mutex.valid(); }

// Without a successful Open there is nothing to lock and the result is kInvalid; Unlock is then a
// no-op.
OsError NamedMutex::Lock() { return state_ ? posix::Translate(state_->mutex.Lock()) : OsError::kInvalid; }

void NamedMutex::Unlock() {
  if (state_) state_->mutex.Unlock();
}

// --- SharedCounter -----------------------------------------------------------

struct SharedCounter::State {
  posix::SharedSegment segment;
};

SharedCounter::SharedCounter() = default;
SharedCounter::~SharedCounter() = default;

OsError SharedCounter::Open() {
  // word_ points into the segment that state_ owns, and Make destroys the previous State. Clearing
  // it first means no failure path below leaves it dangling.
  word_ = nullptr;
  if (OsError e = Make(state_); e != OsError::kNone) return e;
  const int err = state_->segment.Open(posix::DeviceDirectory(), kSharedSegmentName, kSharedSegmentSize);
  if (err != 0) {
    state_.reset();
    return posix::Translate(err);
  }
  // The mapping is page aligned, so its first word is aligned for atomics.
  word_ = reinterpret_cast<std::int32_t*>(state_->segment.data());
  return OsError::kNone;
}

// --- LocalEvent ----------------------------------------------------------------

struct LocalEvent::State {
  // The event takes its mode and initial state at construction, so Create allocates the State
  // itself instead of using Make, which passes no arguments.
  State(bool manualReset, bool initiallySet) : event(manualReset, initiallySet) {}
  posix::LocalEvent event;
};

LocalEvent::LocalEvent() = default;
LocalEvent::~LocalEvent() = default;

OsError LocalEvent::Create(bool manualReset, bool initiallySet) {
  state_.reset(new (std::nothrow) State(manualReset, initiallySet));
  return state_ ? OsError::kNone : OsError::kNoMemory;
}

bool LocalEvent::valid() const { return state_ != nullptr; }
// Set, Reset and Wait use state_ unchecked, so Create must have succeeded before they are called.
void LocalEvent::Set() { state_->event.Set(); }
void LocalEvent::Reset() { state_->event.Reset(); }
void LocalEvent::Wait() { state_->event.Wait(); }

// --- Waits and signals -----------------------------------------------------------

int WaitForFirst(const NamedEvent& first, LocalEvent& second) {
  // Returns -1 at once, without waiting, when either event has not been opened or created.
  if (!first.state_ || !second.state_) return -1;
  return posix::WaitForFirst(first.state_->event.word(), second.state_->event.word());
}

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
  // Destroying a std::thread that is still joinable terminates the process, so Join must come
  // before the destructor or another Start.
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
    // std::thread reports a failed start by throwing; its code carries the errno value, so EAGAIN
    // becomes kNoMemory.
    return posix::Translate(e.code().value());
  }
  return OsError::kNone;
}

bool Thread::joinable() const { return state_ && state_->thread.joinable(); }

void Thread::Join() {
  // After the join the thread is no longer joinable, so a second Join does nothing.
  if (joinable()) state_->thread.join();
}

}  // namespace sm::platform
