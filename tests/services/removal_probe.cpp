// removal_probe: the second process of the soft-token removal test, built
// for both systems. It holds one module and reads one command per line on
// stdin, answering one line on stdout:
//   open     -> "<status>"  opens a module and sets a remove event on it
//   random   -> "<status>"  16 random bytes through the module
//   removed  -> "removed <signals>"  once the remove event is signalled
//   unread   -> "unread <signals>"   the signals not taken, without waiting
//   close    -> "<status>"
//   quit
#include <cstdint>
#include <iostream>
#include <string>

#include "secmodule/secmodule.h"
#include "support/remove_event.h"

int main() {
  std::cout.setf(std::ios::unitbuf);
  sm::test::RemoveEvent event;
  std::uint32_t handle = 0;
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "open") {
      std::uint16_t status = SM_OpenSecModule(&handle, 0, 0);
      if (status == SM_OK) status = SM_SetRemoveEvent(handle, event.value());
      std::cout << status << '\n';
    } else if (line == "random") {
      std::uint8_t bytes[16];
      std::cout << SM_GenRandom(handle, bytes, sizeof bytes) << '\n';
    } else if (line == "removed") {
      std::cout << "removed " << event.Wait() << '\n';
    } else if (line == "unread") {
      std::cout << "unread " << event.Pending() << '\n';
    } else if (line == "close") {
      std::cout << SM_CloseSecModule(handle) << '\n';
    } else if (line == "quit") {
      break;
    } else {
      std::cout << "unknown\n";
    }
  }
  return 0;
}
