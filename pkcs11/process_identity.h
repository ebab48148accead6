// Who made a session key pair: the process, told apart from every other
// process that the token has met, so that a pair whose maker died without
// ending it can be found and destroyed by whoever comes next.
//
// On Linux a process is its pid, its start time (field 22 of
// /proc/<pid>/stat, clock ticks since boot), the pid namespace it counts
// its pids in (the inode of /proc/self/ns/pid) and the boot it runs in
// (the first 64 bits of /proc/sys/kernel/random/boot_id). On Windows it is
// its process ID and its creation time (an absolute FILETIME), with boot
// and namespace 0.
#pragma once

#include <cstdint>

namespace p11 {

struct ProcessIdentity {
  std::uint64_t boot = 0;
  std::uint64_t pidNamespace = 0;
  std::uint32_t pid = 0;
  std::uint64_t start = 0;

  bool operator==(const ProcessIdentity&) const = default;
};

// The calling process (after a fork, the child's own).
ProcessIdentity ThisProcess();

enum class Liveness {
  kAlive,    // the process runs
  kGone,     // it has ended, or it ran in another boot or on another machine
  kUnknown,  // this process cannot tell (another pid namespace, no /proc)
};

// What this process can tell of `owner`. A process of another boot is gone:
// a token moves between machines only by a removal, which ends the
// sessions of every process that had it. A process of another pid
// namespace of the same boot cannot be looked up by its pid here, and is
// left to its own namespace.
Liveness Check(const ProcessIdentity& owner);

}  // namespace p11
