// Whom a client trusts to serve the device, and in which directory.
//
// Whoever can write the device directory can put a socket of their own in
// place of the device socket and collect what clients send, a Login frame's
// PIN among it. A client therefore uses a device socket only when
//   * the directory is not writable by others, and is writable by its group
//     only with the sticky bit set (then a member can neither remove nor
//     rename the owner's socket), and
//   * the process serving the socket runs as the directory's owner or as
//     root (a member could still bind the name while no service runs).
// The library applies these rules before it sends anything; smtool diag
// explains a refusal with the same rules and texts.
#pragma once

#include <sys/types.h>

#include <string>

namespace sm::devsvc {

enum class DirectoryFault {
  kNone,
  kWritableByOthers,            // S_IWOTH, sticky or not
  kGroupWritableWithoutSticky,  // S_IWGRP without S_ISVTX
};

// Judges a device directory by its st_mode.
DirectoryFault JudgeDirectoryMode(mode_t mode);

// True when a service running as `peer` may serve a device directory owned
// by `owner`.
inline bool PeerMayServe(uid_t peer, uid_t owner) { return peer == owner || peer == 0; }

// One line that says what is wrong with `dir` and how to fix it; empty for
// kNone.
std::string DescribeDirectoryFault(DirectoryFault fault, const std::string& dir);

// One line that says that the service on `socketName` runs as `peer`, not as
// the directory's owner `owner`, and how to fix it.
std::string DescribePeerFault(const std::string& socketName, uid_t peer, uid_t owner);

}  // namespace sm::devsvc
