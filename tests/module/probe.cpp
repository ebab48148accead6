// sm_probe: a second process for the multi-process tests, on Linux and (as
// a Win32 program under Wine) on Windows. It reads one command per line on
// stdin and answers one line on stdout:
//   open W1 W2     -> "<status> <handle>"
//   import CH      -> "<status> <handle>"
//   channel H      -> "<status> <channel>"
//   close H        -> "<status>"
//   watch H        -> stores a remove event for the module: "<status>"
//   removed        -> waits until remove events fire: "removed <count>", the
//                     modules told since the last answer (at least one)
//   unread         -> notices that arrived since, without waiting, also
//                     for modules closed meanwhile: "unread <count>"
//   holdmutex      -> takes the counter mutex and keeps it: "held"
//   mutexwait      -> takes the counter mutex and lets it go again:
//                     "waited <microseconds>", the time the take waited
//   quit
//
// On Linux, `sm_probe --as UID GID [GROUP...]` first becomes that user, with
// GID as its primary group and the GROUPs as its supplementary ones (the
// caller must be root), and answers "identity failed" and ends when it
// cannot.
//
// On Linux the remove event is one eventfd for every module, whose count
// adds up the notices. A Windows event only says set or not, so there each
// module gets an auto-reset event of its own.
#include <chrono>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

#include "secmodule/secmodule.h"

#if defined(_WIN32)
#include <windows.h>

#include <map>
#include <vector>
#else
#include <fcntl.h>
#include <grp.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "devsvc/device_directory.h"
#include "platform/linux/object_files.h"
#endif

namespace {

constexpr const char* kCounterMutexName = "0123456789-TARNOUSB";

#if defined(_WIN32)

class Notices {
 public:
  // The event the module `handle` signals.
  std::uint32_t EventFor(std::uint32_t handle) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    watched_[handle] = event;
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(event));
  }
  // The module is closed: its event is looked at once more by Unread.
  void Closed(std::uint32_t handle) {
    if (auto it = watched_.find(handle); it != watched_.end()) {
      retired_.push_back(it->second);
      watched_.erase(it);
    }
  }
  // Waits for the first notice, then takes every other one that is there.
  std::uint64_t Wait() {
    std::vector<HANDLE> events;
    for (const auto& [handle, event] : watched_) events.push_back(event);
    if (events.empty()) return 0;
    const DWORD first = WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, INFINITE);
    if (first >= WAIT_OBJECT_0 + events.size()) return 0;
    std::uint64_t n = 1;
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (i != first - WAIT_OBJECT_0 && Taken(events[i])) ++n;
    }
    return n;
  }
  std::uint64_t Unread() {
    std::uint64_t n = 0;
    for (const auto& [handle, event] : watched_) n += Taken(event) ? 1 : 0;
    for (HANDLE event : retired_) {
      n += Taken(event) ? 1 : 0;
      CloseHandle(event);
    }
    retired_.clear();
    return n;
  }

 private:
  // Takes the signal of an auto-reset event that is set now; never waits.
  static bool Taken(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

  std::map<std::uint32_t, HANDLE> watched_;
  std::vector<HANDLE> retired_;
};

class CounterMutex {
 public:
  bool Lock() {
    if (mutex_ == nullptr) mutex_ = CreateMutexA(nullptr, FALSE, kCounterMutexName);
    if (mutex_ == nullptr) return false;
    // A holder that was killed leaves it abandoned: then it is ours.
    const DWORD result = WaitForSingleObject(mutex_, INFINITE);
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
  }
  void Unlock() { ReleaseMutex(mutex_); }

 private:
  HANDLE mutex_ = nullptr;
};

#else

class Notices {
 public:
  Notices() : event_(eventfd(0, EFD_CLOEXEC)) {}
  std::uint32_t EventFor(std::uint32_t) { return static_cast<std::uint32_t>(event_); }
  void Closed(std::uint32_t) {}
  std::uint64_t Wait() {
    std::uint64_t count = 0;
    if (read(event_, &count, sizeof count) != sizeof count) count = 0;
    return count;
  }
  std::uint64_t Unread() {
    std::uint64_t count = 0;
    const int flags = fcntl(event_, F_GETFL);
    fcntl(event_, F_SETFL, flags | O_NONBLOCK);
    if (read(event_, &count, sizeof count) != sizeof count) count = 0;
    fcntl(event_, F_SETFL, flags);
    return count;
  }

 private:
  int event_;
};

class CounterMutex {
 public:
  bool Lock() {
    if (!mutex_.valid() && mutex_.Open(sm::devsvc::DeviceDirectory(), kCounterMutexName) != 0) return false;
    return mutex_.Lock() == 0;
  }
  void Unlock() { mutex_.Unlock(); }

 private:
  sm::platform::linux_backend::NamedMutex mutex_;
};

// --as UID GID [GROUP...]: becomes that user before anything else.
bool TakeIdentity(int argc, char** argv) {
  if (argc < 4 || std::string(argv[1]) != "--as") return argc == 1;
  std::vector<gid_t> groups;
  for (int i = 4; i < argc; ++i) groups.push_back(static_cast<gid_t>(std::strtoul(argv[i], nullptr, 10)));
  const auto uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
  const auto gid = static_cast<gid_t>(std::strtoul(argv[3], nullptr, 10));
  return setgroups(groups.size(), groups.data()) == 0 && setresgid(gid, gid, gid) == 0 &&
         setresuid(uid, uid, uid) == 0;
}

#endif

}  // namespace

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  std::cout.setf(std::ios::unitbuf);
#if !defined(_WIN32)
  if (!TakeIdentity(argc, argv)) {
    std::cout << "identity failed\n";
    return 2;
  }
#endif
  Notices notices;
  CounterMutex mutex;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "open") {
      std::uint32_t w1 = 0, w2 = 0, handle = 0;
      in >> w1 >> w2;
      const std::uint16_t status = SM_OpenSecModule(&handle, w1, w2);
      std::cout << status << ' ' << handle << '\n';
    } else if (command == "import") {
      std::uint32_t channel = 0, handle = 0;
      in >> channel;
      const std::uint16_t status = SM_ImportDeviceHandle(channel, &handle);
      std::cout << status << ' ' << handle << '\n';
    } else if (command == "channel") {
      std::uint32_t handle = 0, channel = 0;
      in >> handle;
      const std::uint16_t status = SM_GetDeviceHandle(handle, &channel);
      std::cout << status << ' ' << channel << '\n';
    } else if (command == "close") {
      std::uint32_t handle = 0;
      in >> handle;
      const std::uint16_t status = SM_CloseSecModule(handle);
      notices.Closed(handle);
      std::cout << status << '\n';
    } else if (command == "watch") {
      std::uint32_t handle = 0;
      in >> handle;
      std::cout << SM_SetRemoveEvent(handle, notices.EventFor(handle)) << '\n';
    } else if (command == "removed") {
      std::cout << "removed " << notices.Wait() << '\n';
    } else if (command == "unread") {
      std::cout << "unread " << notices.Unread() << '\n';
    } else if (command == "holdmutex") {
      std::cout << (mutex.Lock() ? "held" : "failed") << '\n';
    } else if (command == "mutexwait") {
      const auto start = std::chrono::steady_clock::now();
      const bool locked = mutex.Lock();
      const auto waited = std::chrono::steady_clock::now() - start;
      if (locked) mutex.Unlock();
      std::cout << (locked ? "waited " : "failed ")
                << std::chrono::duration_cast<std::chrono::microseconds>(waited).count() << '\n';
    } else if (command == "quit") {
      break;
    } else {
      std::cout << "unknown\n";
    }
  }
  return 0;
}
