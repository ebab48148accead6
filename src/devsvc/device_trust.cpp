/*
 * Turns a directory mode into a verdict, and a verdict or a uid mismatch into one line of advice;
 * the caller supplies the mode and uids.
 */
#include "devsvc/device_trust.h"

#include <sys/stat.h>

namespace sm::devsvc {

DirectoryFault JudgeDirectoryMode(mode_t mode) {
  // Tested first because the sticky bit does not excuse it: 01777 stops here, 0770 stops at the
  // group test, and 01770 passes both.
  if ((mode & S_IWOTH) != 0) return DirectoryFault::kWritableByOthers;
  if ((mode & S_IWGRP) != 0 && (mode & S_ISVTX) == 0) return DirectoryFault::kGroupWritableWithoutSticky;
  return DirectoryFault::kNone;
}

std::string DescribeDirectoryFault(DirectoryFault fault, const std::string& dir) {
  switch (fault) {
    case DirectoryFault::kNone:
      return {};
    case DirectoryFault::kWritableByOthers:
      return "device directory " + dir + " is writable by others: chmod o-w " + dir;
    case DirectoryFault::kGroupWritableWithoutSticky:
      return "device directory " + dir + " is writable by its group without the sticky bit: chmod +t " + dir +
             " (or chmod g-w " + dir + ")";
  }
  // Reached only when fault holds a value outside the enumerators.
  return {};
}

std::string DescribePeerFault(const std::string& socketName, uid_t peer, uid_t owner) {
  const std::string p = std::to_string(peer), o = std::to_string(owner);
  return "the service on " + socketName + " runs as uid " + p + ", not the directory's owner " + o +
         ": run the service as uid " + o + " (or root), or give the directory to uid " + p;
}

}  // namespace sm::devsvc
