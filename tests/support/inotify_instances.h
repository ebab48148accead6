// How many inotify instances this process holds, from /proc/self/fd.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace sm::test {

// Resolves the link of each open descriptor and counts those that name an inotify instance; the
// result is also 0 when the directory cannot be opened.
inline std::size_t InotifyInstances() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char target[64] = {};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      // readlink adds no terminator: the zeroed array and the byte held back supply it.
      if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strcmp(target, "anon_inode:inotify") == 0) ++n;
    }
    closedir(d);
  }
  return n;
}

}  // namespace sm::test
