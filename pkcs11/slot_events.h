// The events the slot's watcher waits on, one implementation per platform:
// the removal event handed to the library, the device's appearance after an
// insertion where the platform can see it without polling, and a stop event.
//
// POSIX (slot_events_posix.cpp): the removal event is an eventfd; the device
// service's socket `trnusb-0` appearing in the device directory is seen
// through inotify.
// Windows (slot_events_win32.cpp): the removal event is a manual-reset event
// whose HANDLE goes to SM_SetRemoveEvent. The device file has no directory to
// watch, so no appearance is reported: an insertion is found by the next
// call that asks for the token.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace p11 {

class SlotEvents {
 public:
  // kRaised: Raise was called; the change it stands for is already handled.
  enum class Wake : std::uint8_t { kNothing, kStop, kRemoved, kDeviceAppeared, kRaised };

  // Throws Error{CKR_HOST_MEMORY} when the events cannot be made.
  SlotEvents();
  ~SlotEvents();
  SlotEvents(const SlotEvents&) = delete;
  SlotEvents& operator=(const SlotEvents&) = delete;

  // The value for SM_SetRemoveEvent and SM_UnsetRemoveEvent.
  std::uint32_t removeEvent() const;
  // Forgets a removal signalled earlier; called before a new module
  // registers the event, so that an old removal is not taken for its own.
  void ClearRemoval();
  // Whether the removal event is signalled and not yet taken by Wait.
  bool RemovalSignalled() const;

  // Blocks without a timeout until Stop, a removal (which it takes), the
  // device's appearance or a Raise (which it takes). One thread waits at a
  // time; Take may run beside it.
  Wake Wait();
  // What is signalled now, taken as Wait takes it, without blocking;
  // kNothing when nothing is. A Raise is left for Wait.
  Wake Take();
  // Wakes the thread in Wait (or the next Wait) with kRaised: a call found a
  // change that the other events do not show, or took their signal first.
  void Raise();
  // Makes Wait return kStop, now and from then on. Any thread.
  void Stop();

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

// The watcher's thread. On Windows it holds a reference on the module's DLL
// from before it starts and leaves through FreeLibraryAndExitThread: a
// FreeLibrary without C_Finalize then leaves the DLL loaded under the
// running thread, instead of unloading it and running its destructors,
// which would wait for the thread under the loader lock that the thread
// needs to end.
class WatcherThread {
 public:
  WatcherThread();
  ~WatcherThread();
  WatcherThread(const WatcherThread&) = delete;
  WatcherThread& operator=(const WatcherThread&) = delete;

  // Runs `body` on a new thread; throws Error{CKR_HOST_MEMORY} when the
  // thread cannot be made.
  void Start(std::function<void()> body);
  bool started() const { return handle_ != nullptr; }
  // Waits until `body` has returned; nothing when never started.
  void Join();

  // The platform's thread record.
  struct Handle;

 private:
  std::unique_ptr<Handle> handle_;
};

}  // namespace p11
