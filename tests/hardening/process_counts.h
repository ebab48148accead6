// Counts of this process's open descriptors and threads, from /proc.
#pragma once

#include <cstddef>
#include <filesystem>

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

}  // namespace sm::hardening
