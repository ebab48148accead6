// The kernel objects of platform/kernel_objects.h on Windows.
//
//   * The removal event and the counter mutex are named kernel objects
//     (CreateEventA, CreateMutexA): every process that opens the name gets
//     the same object.
//   * The InstanceCounter lives in the library's data section TARNO012,
//     which the linker marks shared: every process that loads the
//     library's file maps the same page. It is derived from one record per
//     process that has modules counted in (its id, its creation time and
//     how many of its modules are counted in), so that a process that ends
//     without counting out stops counting at the next look. The section
//     has room for 15 records; the records of further processes live in a
//     named pagefile-backed mapping, "TARNO012.records".
//   * Local events are unnamed events; the wait for the first of two is
//     WaitForMultipleObjects.
//   * A library thread holds a reference on the library's module while it
//     runs and drops it as it ends (FreeLibraryAndExitThread), so that an
//     application that unloads the library with a module still open does
//     not unmap the code the thread is running.
#include "platform/kernel_objects.h"

#include <windows.h>

#include <atomic>
#include <new>
#include <span>
#include <string>

#include "platform/device_file.h"
#include "platform/win32/errors.h"

namespace sm::platform {

namespace {

// The data section shared by every process that loads the library: 260
// bytes. Only an initialised variable gets a section of its own with the
// shared flag. Every field is read and written with counterMutex held.
//
// A process that has modules counted in owns one record, here or, once
// these are taken, in the overflow mapping below. A record is free
// while its pid is 0; it is claimed by writing the rest first and the pid
// last, and freed by clearing the pid first, each a single aligned 32-bit
// store. A process killed between two stores therefore leaves either a free
// record or a whole record of its own, which names a process that has ended
// and is dropped at the next look: the records are never half-written, and
// everything else in the section is rebuilt from them.
struct ProcessRecord {
  std::uint32_t pid;
  std::uint32_t count;  // modules of that process counted in
  std::uint32_t createdLow;  // the process's creation time (FILETIME)
  std::uint32_t createdHigh;
};

constexpr std::size_t kProcessRecords = 15;

struct SharedSection {
  // The sum of the live records' counts, rewritten after every change.
  std::int32_t instanceCounter;
  // Whether the one removal-event registration may be outstanding.
  std::uint8_t registered;
  // Whether records of the overflow mapping may be in use: raised before
  // one is claimed, lowered by a look that sees the mapping and no live
  // record in it.
  std::uint8_t overflowInUse;
  std::uint8_t reserved[2];
  ProcessRecord records[kProcessRecords];
  std::uint8_t unused[12];
};
static_assert(sizeof(SharedSection) == 260);

__attribute__((section("TARNO012"), shared, aligned(4))) SharedSection gSharedSection = {};

// The records of the processes that find the section's records taken. The
// mapping is named in the namespace of the counter mutex that guards it
// (no Global\ prefix), so every process that takes the same mutex sees the
// same records; a fresh one is all zeros, every record free. 4096 records
// of 16 bytes: 64 KiB, committed from the pagefile.
constexpr wchar_t kOverflowName[] = L"TARNO012.records";
constexpr std::size_t kOverflowRecords = 4096;
constexpr std::size_t kOverflowBytes = kOverflowRecords * sizeof(ProcessRecord);

// This process's view of the overflow records. It is made (or the existing
// mapping opened) at the process's first look under counterMutex that
// lacks it, and kept until the library unloads, so the mapping lives while
// any process that has counted has the library loaded, and with it every
// overflow record of a live process. Used only with counterMutex held.
class OverflowView {
 public:
  constexpr OverflowView() = default;
  OverflowView(const OverflowView&) = delete;
  OverflowView& operator=(const OverflowView&) = delete;
  ~OverflowView() {
    if (records_ != nullptr) UnmapViewOfFile(records_);
    if (mapping_ != nullptr) CloseHandle(mapping_);
  }

  // The records, opening the mapping if this process does not hold it yet;
  // empty when it cannot be made or opened (resources, or the name taken by
  // another object or by a mapping too small for the records).
  std::span<ProcessRecord> Open() {
    if (records_ == nullptr) {
      HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                          static_cast<DWORD>(kOverflowBytes), kOverflowName);
      if (mapping == nullptr) return {};
      void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kOverflowBytes);
      if (view == nullptr) {
        CloseHandle(mapping);
        return {};
      }
      mapping_ = mapping;
      records_ = static_cast<ProcessRecord*>(view);
    }
    return {records_, kOverflowRecords};
  }

 private:
  HANDLE mapping_ = nullptr;
  ProcessRecord* records_ = nullptr;
};

OverflowView gOverflow;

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

OsError TranslateRequestError(std::uint32_t error) { return win32::Translate(error); }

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
    // ours. What it guards is rebuilt from the process records at every
    // look (SharedCounter), which a holder never leaves half-written.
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
// Each member below starts by dropping the records of processes that have
// ended, so the count it then reads holds only live processes.

namespace {

std::atomic_ref<std::uint32_t> Word(std::uint32_t& word) { return std::atomic_ref<std::uint32_t>(word); }

struct ProcessId {
  std::uint32_t pid = 0;
  FILETIME created{};
};

bool SameTime(const ProcessRecord& r, const FILETIME& t) {
  return r.createdLow == t.dwLowDateTime && r.createdHigh == t.dwHighDateTime;
}

// Whether the process a record names still runs. A process that cannot be
// looked at (another user's, say) is taken as running: its record then at
// worst keeps a registration outstanding, never loses one.
bool Runs(const ProcessRecord& r, const ProcessId& self) {
  if (r.pid == self.pid) return SameTime(r, self.created);  // else a dead predecessor with this pid
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, r.pid);
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  bool runs = true;
  DWORD exitCode = 0;
  if (GetExitCodeProcess(process, &exitCode) && exitCode != STILL_ACTIVE) runs = false;
  FILETIME created{}, exited{}, kernel{}, user{};
  // Another creation time: the pid was given to a new process.
  if (runs && GetProcessTimes(process, &created, &exited, &kernel, &user) && !SameTime(r, created)) runs = false;
  CloseHandle(process);
  return runs;
}

std::span<ProcessRecord> SectionRecords() { return gSharedSection.records; }

// Rewrites the InstanceCounter as the sum of the live records' counts, and
// lowers the overflow flag when this process sees the overflow records and
// none of them is in use.
void Tally(std::span<ProcessRecord> overflow) {
  std::uint32_t total = 0;
  for (const ProcessRecord& r : SectionRecords()) {
    if (r.pid != 0) total += r.count;
  }
  bool overflowUsed = false;
  for (const ProcessRecord& r : overflow) {
    if (r.pid == 0) continue;
    total += r.count;
    overflowUsed = true;
  }
  gSharedSection.instanceCounter = static_cast<std::int32_t>(total);
  if (!overflow.empty() && !overflowUsed) gSharedSection.overflowInUse = 0;
}

// What one look at the records found.
struct Look {
  ProcessRecord* own = nullptr;  // this process's record, or null
  // The overflow records this process sees; empty when it cannot open them.
  std::span<ProcessRecord> overflow;
  // False when records may be in use that this process cannot see: the
  // InstanceCounter then holds only the ones it saw.
  bool complete = true;
};

// Drops the records of ended processes and rewrites the InstanceCounter
// from the rest.
Look Sweep(const ProcessId& self) {
  Look look;
  look.overflow = gOverflow.Open();
  look.complete = !look.overflow.empty() || gSharedSection.overflowInUse == 0;
  for (std::span<ProcessRecord> records : {SectionRecords(), look.overflow}) {
    for (ProcessRecord& r : records) {
      if (Word(r.pid).load(std::memory_order_acquire) == 0) continue;
      if (!Runs(r, self)) {
        Word(r.pid).store(0, std::memory_order_release);
        continue;
      }
      if (r.pid == self.pid) look.own = &r;
    }
  }
  Tally(look.overflow);
  return look;
}

// Claims the first free record of `records` for this process's first
// module: everything but the id first, the id last.
ProcessRecord* Claim(std::span<ProcessRecord> records, const ProcessId& self) {
  for (ProcessRecord& r : records) {
    if (r.pid != 0) continue;
    r.count = 1;
    r.createdLow = self.created.dwLowDateTime;
    r.createdHigh = self.created.dwHighDateTime;
    Word(r.pid).store(self.pid, std::memory_order_release);  // published whole
    return &r;
  }
  return nullptr;
}

}  // namespace

struct SharedCounter::State {
  ProcessId self;
  bool countedIn = false;
};

SharedCounter::SharedCounter() = default;
SharedCounter::~SharedCounter() = default;

OsError SharedCounter::Open() {
  if (OsError e = Make(state_); e != OsError::kNone) return e;
  state_->self.pid = GetCurrentProcessId();
  FILETIME exited{}, kernel{}, user{};
  if (!GetProcessTimes(GetCurrentProcess(), &state_->self.created, &exited, &kernel, &user)) {
    const DWORD error = GetLastError();
    state_.reset();
    return win32::Translate(error);
  }
  return OsError::kNone;
}

bool SharedCounter::valid() const { return state_ != nullptr; }

OsError SharedCounter::CountIn() {
  if (!state_) return OsError::kInvalid;
  if (state_->countedIn) return OsError::kNone;
  const Look look = Sweep(state_->self);
  // Records this process cannot see may be in use: it cannot tell whether
  // it would be the first one counted in, so it does not count.
  if (!look.complete) return OsError::kNoMemory;
  if (look.own != nullptr) {
    Word(look.own->count).store(look.own->count + 1, std::memory_order_relaxed);
  } else if (Claim(SectionRecords(), state_->self) == nullptr) {
    // Every record of the section belongs to a running process. Without the
    // overflow records this one cannot count.
    if (look.overflow.empty()) return OsError::kNoMemory;
    gSharedSection.overflowInUse = 1;  // before the claim, so no live record hides behind a lowered flag
    if (Claim(look.overflow, state_->self) == nullptr) return OsError::kNoMemory;
  }
  state_->countedIn = true;
  Tally(look.overflow);
  return OsError::kNone;
}

void SharedCounter::CountOut() {
  if (!state_ || !state_->countedIn) return;
  const Look look = Sweep(state_->self);
  if (ProcessRecord* own = look.own; own != nullptr) {
    if (own->count <= 1) {
      Word(own->pid).store(0, std::memory_order_release);
    } else {
      Word(own->count).store(own->count - 1, std::memory_order_relaxed);
    }
  }
  state_->countedIn = false;
  Tally(look.overflow);
}

std::int32_t SharedCounter::Others() const {
  if (!state_) return 0;
  const Look look = Sweep(state_->self);
  std::int32_t others = gSharedSection.instanceCounter - (state_->countedIn ? 1 : 0);
  // Records this process cannot see count as one module at least: the last
  // module it closes then leaves the registration in place rather than
  // withdrawing it from under modules it does not know of.
  if (!look.complete && others < 1) others = 1;
  return others < 0 ? 0 : others;
}

bool SharedCounter::registered() const { return gSharedSection.registered != 0; }

void SharedCounter::setRegistered(bool registered) { gSharedSection.registered = registered ? 1 : 0; }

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
