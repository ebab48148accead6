// What the POSIX backend keeps behind the neutral NamedEvent and LocalEvent
// (platform/kernel_objects.h), and the one wait built on them, shared by
// kernel_objects.cpp and the device file.
//
// Every wait of this backend is a poll() over descriptors: the named event
// through a FileWatch on its file (object_files.h), a local event as an
// eventfd, the device connection as its socket. poll() cannot sleep on a
// futex word, so the named event is waited for by the notice of its file's
// change, and its word is read after every wake.
#pragma once

#include <atomic>
#include <string>

#include "platform/kernel_objects.h"
#include "platform/linux/object_files.h"

namespace sm::platform {

struct NamedEvent::State {
  linux_backend::NamedEvent event;
  linux_backend::FileWatch watch;
  std::string name;
};

// An eventfd: readable while signalled. An auto-reset event is taken by
// reading it, which zeroes the count; a manual-reset one only by Reset.
struct LocalEvent::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  int fd = -1;
  bool manualReset = false;

  // Whether the event is signalled; takes the signal of an auto-reset one.
  bool Take();
};

namespace linux_backend {

// What ended WaitForEvents.
enum class WaitEnd : std::uint8_t { kFirst, kSecond, kConnection, kFailed };

// Waits without limit until `first` or `second` is signalled (kFirst when
// both are) or, when `connection` is a socket descriptor (else -1), until
// its peer closes or resets it. A connection end while `shutByLibrary` is
// set was made by this process (shutdown(2)): the socket is then dropped
// from the wait, which goes on for the two events. Never reads the socket:
// it asks for POLLRDHUP alone, so replies that arrive for another thread do
// not wake it.
WaitEnd WaitForEvents(const platform::NamedEvent::State& first, platform::LocalEvent::State& second, int connection = -1,
                      const std::atomic<bool>* shutByLibrary = nullptr);

}  // namespace linux_backend
}  // namespace sm::platform
