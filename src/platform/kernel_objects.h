// The kernel objects a module uses, independent of the operating system.
//
// A module shares three machine-wide objects with every other module of
// every process (the removal event, the counter mutex and the instance
// counter), owns a few process-local ones (its stop event, its watcher
// thread) and signals the application's remove event. This header names
// them; platform/linux/ and platform/win32/ implement them, and CMake links
// the one that matches the target system. No OS type or error number
// crosses this interface: a backend translates its own into OsError.
//
// Every wait here is unbounded and ends on an event; nothing polls.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace sm::platform {

// What went wrong, as far as a caller needs to tell.
enum class OsError : std::uint8_t {
  kNone = 0,
  kNotFound,      // the object, device or directory does not exist
  kAccessDenied,  // it exists but this process may not use it
  kNoMemory,      // the system or the process ran out of resources
  kInvalid,       // an existing object of another kind or size
  kBroken,        // the device was removed or its connection is gone
  kOther,
};

class LocalEvent;

// A manual-reset event shared by every process that opens the same name.
// Created not signalled when no process holds it yet.
class NamedEvent {
 public:
  NamedEvent();
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  OsError Open(std::string_view name);
  bool valid() const;
  // How the driver registration names this event: the bytes that go out as
  // the input of the register and unregister requests.
  std::span<const std::uint8_t> RegistrationBytes() const;

  // The backend's record of the OS objects behind the event; its type is
  // complete only inside platform/<os>/, for the waits built there.
  struct State;
  State* state() const { return state_.get(); }

 private:
  friend int WaitForFirst(const NamedEvent& first, LocalEvent& second);
  std::unique_ptr<State> state_;
};

// A mutex shared by every process that opens the same name. A holder that
// dies releases it: the next Lock acquires it.
class NamedMutex {
 public:
  NamedMutex();
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  OsError Open(std::string_view name);
  bool valid() const;
  // Waits without limit.
  OsError Lock();
  void Unlock();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The InstanceCounter: how many modules of every process are counted in.
// A module that counts in stays counted until it counts out or its process
// ends, whichever comes first: nobody has to clean up after a process that
// died. Every member but Open is used only while the counter mutex is held.
class SharedCounter {
 public:
  SharedCounter();
  ~SharedCounter();
  SharedCounter(const SharedCounter&) = delete;
  SharedCounter& operator=(const SharedCounter&) = delete;

  OsError Open();
  bool valid() const;
  // Counts this holder in; a holder counts at most once.
  OsError CountIn();
  // Counts this holder out; nothing when it is not counted in.
  void CountOut();
  // The holders counted in, other than this one.
  std::int32_t Others() const;
  // Whether the one removal-event registration that serves every module is
  // known to have been made and not yet withdrawn. It outlives the holders,
  // so that a registration left by a process that died while it was the
  // last one counted in is withdrawn before the next one is made.
  bool registered() const;
  void setRegistered(bool registered);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A process-local event, manual- or auto-reset.
class LocalEvent {
 public:
  LocalEvent();
  ~LocalEvent();
  LocalEvent(const LocalEvent&) = delete;
  LocalEvent& operator=(const LocalEvent&) = delete;

  OsError Create(bool manualReset, bool initiallySet);
  bool valid() const;
  void Set();
  void Reset();
  // Waits without limit; consumes the signal of an auto-reset event.
  void Wait();

  // As NamedEvent::state().
  struct State;
  State* state() const { return state_.get(); }

 private:
  friend int WaitForFirst(const NamedEvent& first, LocalEvent& second);
  std::unique_ptr<State> state_;
};

// Waits without limit until `first` or `second` is signalled and returns 0
// or 1; 0 when both are. An auto-reset event is consumed by the wait that
// takes it. Returns -1 only when the system refuses the wait itself.
int WaitForFirst(const NamedEvent& first, LocalEvent& second);

// Whether a removal also ends the device's registration of the removal
// event. A device service forgets every registration when the token is
// removed and when it stops (POSIX), so a module that has seen the removal
// no longer counts for the one registration and counts out at once: a
// module opened later, while the application still keeps the removed ones,
// registers with the service that serves it then. Where the driver's
// registrations are not known to end, modules count out when they close.
bool RemovalEndsRegistration();

// Signals the application's remove event, the value it gave to
// SM_SetRemoveEvent (not 0). The application owns the event; it is never
// closed here.
void SignalApplicationEvent(std::uint32_t event);

// A thread of the library, such as a module's removal watcher. While it
// runs it keeps the library's code loaded, so that an application that
// unloads the library with a module still open does not pull the code from
// under it.
class Thread {
 public:
  using Entry = void (*)(void* context);

  Thread();
  ~Thread();  // the thread must have been joined
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  OsError Start(Entry entry, void* context);
  bool joinable() const;
  // Waits without limit until the thread has ended.
  void Join();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace sm::platform
