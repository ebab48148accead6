// Accepting connections when the process may be out of descriptors.
#pragma once

#include <string>

#include "daemon/log.h"

namespace sm::softtoken {

// One accept loop's spare descriptor. When accept fails for want of a
// descriptor (EMFILE, ENFILE), the spare is closed, the waiting connection
// accepted into its place and closed at once, and the spare taken again: the
// client learns at once that it was not served, and the loop neither spins
// on the same error (the waiting connection would make the listener
// readable for ever) nor holds the client waiting. When even that finds no
// descriptor (another thread took the one freed), or the system is out of
// memory, the loop pauses kPause before the next accept. Each such event is
// logged through one LogLimit per loop.
class AcceptGuard {
 public:
  static constexpr int kPauseMs = 100;

  explicit AcceptGuard(std::string where);
  ~AcceptGuard();
  AcceptGuard(const AcceptGuard&) = delete;
  AcceptGuard& operator=(const AcceptGuard&) = delete;

  enum class Outcome {
    kAccepted,  // `fd` is the new connection
    kAgain,     // nothing to serve now (none waiting on a non-blocking listener, one shed, an interruption)
    kClosed,    // the listener was shut down
  };
  // accept4(listenFd, flags | SOCK_CLOEXEC), with the above.
  Outcome Accept(int listenFd, int flags, int& fd);

 private:
  const std::string where_;
  int spare_ = -1;
  LogLimit limit_;
};

}  // namespace sm::softtoken
