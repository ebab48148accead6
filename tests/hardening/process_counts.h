// Counts of this process's open descriptors and threads, from /proc.
#pragma once

#include <cstddef>
#include <filesystem>
#include <thread>

namespace sm::hardening {

inline std::size_t CountEntries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// The directory iterator's own descriptor is counted too, the same way
// every time.
inline std::size_t OpenDescriptors() { return CountEntries("/proc/self/fd"); }
inline std::size_t Threads() { return CountEntries("/proc/self/task"); }

// The thread count once the kernel has reaped threads that were joined:
// pthread_join returns when a thread has let go of its memory, a moment
// before the kernel drops its /proc entry. Looks a bounded number of times.
inline std::size_t ThreadsSettledTo(std::size_t expected) {
  std::size_t now = Threads();
  for (int i = 0; i < 10000 && now > expected; ++i) {
    std::this_thread::yield();
    now = Threads();
  }
  return now;
}

}  // namespace sm::hardening
