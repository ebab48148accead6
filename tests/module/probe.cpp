// sm_probe: a second process for the multi-process tests. It reads one
// command per line on stdin and answers one line on stdout:
//   open W1 W2     -> "<status> <handle>"
//   import CH      -> "<status> <handle>"
//   channel H      -> "<status> <channel>"
//   close H        -> "<status>"
//   watch H        -> registers an eventfd as remove event: "<status>"
//   removed        -> waits until the eventfd fires: "removed <count>"
//   unread         -> the count the eventfd holds now, 0 if none, without
//                     waiting: "unread <count>"
//   holdmutex      -> takes the counter mutex and keeps it: "held"
//   quit
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/posix/object_files.h"
#include "secmodule/secmodule.h"

int main() {
  std::cout.setf(std::ios::unitbuf);
  const int removeEvent = eventfd(0, EFD_CLOEXEC);
  sm::platform::posix::NamedMutex mutex;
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
      std::cout << SM_CloseSecModule(handle) << '\n';
    } else if (command == "watch") {
      std::uint32_t handle = 0;
      in >> handle;
      std::cout << SM_SetRemoveEvent(handle, static_cast<std::uint32_t>(removeEvent)) << '\n';
    } else if (command == "removed") {
      std::uint64_t count = 0;
      if (read(removeEvent, &count, sizeof count) != sizeof count) count = 0;
      std::cout << "removed " << count << '\n';
    } else if (command == "unread") {
      std::uint64_t count = 0;
      const int flags = fcntl(removeEvent, F_GETFL);
      fcntl(removeEvent, F_SETFL, flags | O_NONBLOCK);
      if (read(removeEvent, &count, sizeof count) != sizeof count) count = 0;
      fcntl(removeEvent, F_SETFL, flags);
      std::cout << "unread " << count << '\n';
    } else if (command == "holdmutex") {
      const bool held = mutex.Open(sm::platform::posix::DeviceDirectory(), "0123456789-TARNOUSB") == 0 && mutex.Lock() == 0;
      std::cout << (held ? "held" : "failed") << '\n';
    } else if (command == "quit") {
      break;
    } else {
      std::cout << "unknown\n";
    }
  }
  return 0;
}
