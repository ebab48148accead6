// An application's remove event for SM_SetRemoveEvent, the same way on both
// systems: an eventfd on POSIX, an auto-reset event on Windows.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

namespace sm::test {

class RemoveEvent {
 public:
#ifdef _WIN32
  RemoveEvent() : event_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
  ~RemoveEvent() { CloseHandle(event_); }
  std::uint32_t value() const { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(event_)); }
  // Blocks until the event is signalled; the signals taken (1 on Windows,
  // where an auto-reset event does not count).
  unsigned Wait() { return WaitForSingleObject(event_, INFINITE) == WAIT_OBJECT_0 ? 1 : 0; }
  // The signals not taken yet, without waiting.
  unsigned Pending() { return WaitForSingleObject(event_, 0) == WAIT_OBJECT_0 ? 1 : 0; }

 private:
  HANDLE event_;
#else
  RemoveEvent() : fd_(eventfd(0, EFD_CLOEXEC)) {}
  ~RemoveEvent() { close(fd_); }
  std::uint32_t value() const { return static_cast<std::uint32_t>(fd_); }
  unsigned Wait() {
    std::uint64_t count = 0;
    return read(fd_, &count, sizeof count) == sizeof count ? static_cast<unsigned>(count) : 0;
  }
  unsigned Pending() {
    const int flags = fcntl(fd_, F_GETFL);
    fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    const unsigned count = Wait();
    fcntl(fd_, F_SETFL, flags);
    return count;
  }

 private:
  int fd_;
#endif
  RemoveEvent(const RemoveEvent&) = delete;
  RemoveEvent& operator=(const RemoveEvent&) = delete;
};

}  // namespace sm::test
