#include "daemon/accept.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sm::softtoken {
namespace {

int OpenSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Waits kPauseMs, or less when the listener is shut down meanwhile.
void Pause(int listenFd) {
  pollfd p{listenFd, 0, 0};  // no events asked: only the hang-up of a shut listener ends it early
  poll(&p, 1, AcceptGuard::kPauseMs);
}

}  // namespace

AcceptGuard::AcceptGuard(std::string where) : where_(std::move(where)), spare_(OpenSpare()) {}

AcceptGuard::~AcceptGuard() {
  if (spare_ >= 0) ::close(spare_);
}

AcceptGuard::Outcome AcceptGuard::Accept(int listenFd, int flags, int& fd) {
  fd = accept4(listenFd, nullptr, nullptr, flags | SOCK_CLOEXEC);
  if (fd >= 0) {
    if (spare_ < 0) spare_ = OpenSpare();  // taken again as soon as a descriptor is free
    return Outcome::kAccepted;
  }
  const int error = errno;
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EAGAIN:
#if EAGAIN != EWOULDBLOCK
    case EWOULDBLOCK:
#endif
    case EPROTO:
      return Outcome::kAgain;
    case EMFILE:
    case ENFILE: {
      bool shed = false;
      if (spare_ >= 0) {
        ::close(spare_);
        const int dropped = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (dropped >= 0) {
          ::close(dropped);
          shed = true;
        }
        spare_ = OpenSpare();
      }
      if (shed) {
        LogLimited(limit_, LogLevel::kWarning, "accept on {}: {}; a connection was closed unserved", where_,
                   std::strerror(error));
      } else {
        LogLimited(limit_, LogLevel::kWarning, "accept on {}: {}; pausing {} ms", where_, std::strerror(error),
                   kPauseMs);
        Pause(listenFd);
      }
      return Outcome::kAgain;
    }
    case EINVAL:  // the listener was shut down
    case EBADF:
    case ENOTSOCK:
      return Outcome::kClosed;
    default:  // ENOMEM, ENOBUFS, a network error of the waiting connection
      LogLimited(limit_, LogLevel::kWarning, "accept on {}: {}; pausing {} ms", where_, std::strerror(error), kPauseMs);
      Pause(listenFd);
      return Outcome::kAgain;
  }
}

}  // namespace sm::softtoken
