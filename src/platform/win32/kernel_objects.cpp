// The kernel objects of platform/kernel_objects.h on Windows.
//
//   * The removal event and the counter mutex are named kernel objects
//     (CreateEventA, CreateMutexA): every process that opens the name gets
//     the same object.
//   * The InstanceCounter is the first word of the library's data section
//     TARNO012, which the linker marks shared: every process that loads the
//     library's file maps the same page.
//   * Local events are unnamed events; the wait for the first of two is
//     WaitForMultipleObjects.
//   * A library thread holds a reference on the library's module while it
//     runs and drops it as it ends (FreeLibraryAndExitThread), so that an
//     application that unloads the library with a module still open does
//     not unmap the code the thread is running.
#include "platform/kernel_objects.h"

#include <windows.h>

#include <new>
#include <string>

#include "platform/win32/errors.h"

namespace sm::platform {

namespace {

// The data section shared by every process that loads the library: 260
// bytes, the InstanceCounter in its first word, the rest unused. Only an
// initialised variable gets a section of its own with the shared flag.
struct SharedSection {
  std::int32_t instanceCounter;
  std::uint8_t unused[256];
};
static_assert(sizeof(SharedSection) == 260);

__attribute__((section("TARNO012"), shared, aligned(4))) SharedSection gSharedSection = {0, {0}};

// Owns one kernel object handle.
struct OwnedHandle {
  HANDLE handle = nullptr;
  OwnedHandle() = default;
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (handle != nullptr) CloseHandle(handle);
  }
};

template <typename State>
OsError Make(std::unique_ptr<State>& state) {
  state.reset(new (std::nothrow) State);
  return state ? OsError::kNone : OsError::kNoMemory;
}

// Object names come as string views; the system wants them terminated.
bool Terminated(std::string_view name, std::string& out) {
  try {
    out.assign(name);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

OsError win32::Translate(std::uint32_t error) {
  switch (error) {
    case ERROR_SUCCESS:
      return OsError::kNone;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_NAME:
      return OsError::kNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      return OsError::kAccessDenied;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_TOO_MANY_OPEN_FILES:
      return OsError::kNoMemory;
    case ERROR_INVALID_HANDLE:
    case ERROR_INVALID_PARAMETER:
      return OsError::kInvalid;
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_OPERATION_ABORTED:
    case ERROR_GEN_FAILURE:
    case ERROR_BAD_COMMAND:
      return OsError::kBroken;
    default:
      return OsError::kOther;
  }
}

// --- NamedEvent --------------------------------------------------------------

struct NamedEvent::State {
  OwnedHandle event;
  // This process's handle of the event, as the registration sends it.
  std::uint8_t registration[4] = {};
};

NamedEvent::NamedEvent() = default;
NamedEvent::~NamedEvent() = default;

OsError NamedEvent::Open(std::string_view name) {
  std::string terminated;
  if (!Terminated(name, terminated)) return OsError::kNoMemory;
  if (OsError e = Make(state_); e != OsError::kNone) return e;
  // Manual-reset, not signalled when this call creates it; an existing
  // event of that name is opened as it is.
  state_->event.handle = CreateEventA(nullptr, TRUE, FALSE, terminated.c_str());
  if (state_->event.handle == nullptr) {
    const DWORD error = GetLastError();
    state_.reset();
    return win32::Translate(error);
  }
  // A handle is 32 bits wide in a 32-bit process; the driver takes it as a
  // little-endian u32.
  const auto value = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(state_->event.handle));
  for (int i = 0; i < 4; ++i) state_->registration[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return OsError::kNone;
}

bool NamedEvent::valid() const { return state_ != nullptr; }

std::span<const std::uint8_t> NamedEvent::RegistrationBytes() const {
  if (!state_) return {};
  return state_->registration;
}

// --- NamedMutex --------------------------------------------------------------

struct NamedMutex::State {
  OwnedHandle mutex;
};

NamedMutex::NamedMutex() = default;
NamedMutex::~NamedMutex() = default;

OsError NamedMutex::Open(std::string_view name) {
  std::string terminated;
  if (!Terminated(name, terminated)) return OsError::kNoMemory;
  if (OsError e = Make(state_); e != OsError::kNone) return e;
  state_->mutex.handle = CreateMutexA(nullptr, FALSE, terminated.c_str());  // created not owned
  if (state_->mutex.handle == nullptr) {
    const DWORD error = GetLastError();
    state_.reset();
    return win32::Translate(error);
  }
  return OsError::kNone;
}

bool NamedMutex::valid() const { return state_ != nullptr; }

OsError NamedMutex::Lock() {
  if (!state_) return OsError::kInvalid;
  switch (WaitForSingleObject(state_->mutex.handle, INFINITE)) {
    case WAIT_OBJECT_0:
    // The previous holder ended without releasing it: the mutex is now
    // ours. The counter it guards is one word written in one store, so it
    // is never left half-changed.
    case WAIT_ABANDONED:
      return OsError::kNone;
    default:
      return win32::Translate(GetLastError());
  }
}

void NamedMutex::Unlock() {
  if (state_) ReleaseMutex(state_->mutex.handle);
}

// --- SharedCounter -----------------------------------------------------------
//
// The InstanceCounter is the section's first word, the registration flag its
// next byte; a holder counts itself in and out by changing the word.

struct SharedCounter::State {
  bool countedIn = false;
};

SharedCounter::SharedCounter() = default;
SharedCounter::~SharedCounter() = default;

OsError SharedCounter::Open() { return Make(state_); }

bool SharedCounter::valid() const { return state_ != nullptr; }

OsError SharedCounter::CountIn() {
  if (!state_) return OsError::kInvalid;
  if (!state_->countedIn) ++gSharedSection.instanceCounter;
  state_->countedIn = true;
  return OsError::kNone;
}

void SharedCounter::CountOut() {
  if (!state_ || !state_->countedIn) return;
  if (gSharedSection.instanceCounter > 0) --gSharedSection.instanceCounter;
  state_->countedIn = false;
}

std::int32_t SharedCounter::Others() const {
  if (!state_) return 0;
  const std::int32_t others = gSharedSection.instanceCounter - (state_->countedIn ? 1 : 0);
  return others < 0 ? 0 : others;
}

bool SharedCounter::registered() const { return gSharedSection.unused[0] != 0; }

void SharedCounter::setRegistered(bool registered) { gSharedSection.unused[0] = registered ? 1 : 0; }

// --- LocalEvent ----------------------------------------------------------------

struct LocalEvent::State {
  OwnedHandle event;
};

LocalEvent::LocalEvent() = default;
LocalEvent::~LocalEvent() = default;

OsError LocalEvent::Create(bool manualReset, bool initiallySet) {
  if (OsError e = Make(state_); e != OsError::kNone) return e;
  state_->event.handle = CreateEventA(nullptr, manualReset ? TRUE : FALSE, initiallySet ? TRUE : FALSE, nullptr);
  if (state_->event.handle == nullptr) {
    const DWORD error = GetLastError();
    state_.reset();
    return win32::Translate(error);
  }
  return OsError::kNone;
}

bool LocalEvent::valid() const { return state_ != nullptr; }
void LocalEvent::Set() { SetEvent(state_->event.handle); }
void LocalEvent::Reset() { ResetEvent(state_->event.handle); }
void LocalEvent::Wait() { WaitForSingleObject(state_->event.handle, INFINITE); }

// --- Waits and signals -----------------------------------------------------------

int WaitForFirst(const NamedEvent& first, LocalEvent& second) {
  if (!first.state_ || !second.state_) return -1;
  const HANDLE handles[2] = {first.state_->event.handle, second.state_->event.handle};
  // With both signalled the lower index is reported: the first.
  switch (WaitForMultipleObjects(2, handles, FALSE, INFINITE)) {
    case WAIT_OBJECT_0:
      return 0;
    case WAIT_OBJECT_0 + 1:
      return 1;
    default:
      return -1;
  }
}

// The driver's registrations are left as they were: modules count out when
// they close.
bool RemovalEndsRegistration() { return false; }

void SignalApplicationEvent(std::uint32_t event) {
  // The value the application gave is its event's HANDLE.
  SetEvent(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(event)));
}

// --- Thread ----------------------------------------------------------------------

namespace {

struct ThreadStart {
  Thread::Entry entry;
  void* context;
  HMODULE library;  // the reference the thread drops as it ends
};

DWORD WINAPI ThreadMain(LPVOID parameter) {
  const ThreadStart start = *static_cast<ThreadStart*>(parameter);
  delete static_cast<ThreadStart*>(parameter);
  start.entry(start.context);
  // Drops the thread's reference on the library and ends the thread in one
  // call that does not return into the library's code.
  FreeLibraryAndExitThread(start.library, 0);
}

}  // namespace

struct Thread::State {
  OwnedHandle thread;
};

Thread::Thread() = default;
Thread::~Thread() = default;

OsError Thread::Start(Entry entry, void* context) {
  if (OsError e = Make(state_); e != OsError::kNone) return e;
  auto* start = new (std::nothrow) ThreadStart{entry, context, nullptr};
  if (start == nullptr) {
    state_.reset();
    return OsError::kNoMemory;
  }
  // The reference is taken here, before the thread exists, so that no
  // FreeLibrary can come between the thread's start and its reference.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&ThreadMain),
                          &start->library)) {
    const DWORD error = GetLastError();
    delete start;
    state_.reset();
    return win32::Translate(error);
  }
  state_->thread.handle = CreateThread(nullptr, 0, &ThreadMain, start, 0, nullptr);
  if (state_->thread.handle == nullptr) {
    const DWORD error = GetLastError();
    FreeLibrary(start->library);
    delete start;
    state_.reset();
    return win32::Translate(error);
  }
  return OsError::kNone;
}

bool Thread::joinable() const { return state_ != nullptr; }

void Thread::Join() {
  if (!state_) return;
  WaitForSingleObject(state_->thread.handle, INFINITE);
  state_.reset();
}

}  // namespace sm::platform
