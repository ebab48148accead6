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
#include <memory>

namespace p11 {

class SlotEvents {
 public:
  enum class Wake : std::uint8_t { kNothing, kStop, kRemoved, kDeviceAppeared };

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

  // Blocks without a timeout until Stop, a removal (which it takes) or the
  // device's appearance. One thread waits at a time; Take may run beside it.
  Wake Wait();
  // What is signalled now, taken as Wait takes it, without blocking;
  // kNothing when nothing is.
  Wake Take();
  // Makes Wait return kStop, now and from then on. Any thread.
  void Stop();

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

}  // namespace p11
