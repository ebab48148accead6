/*
 * Writes a scatter list in full, calling sendmsg again on whatever a partial write left of it.
 */
#include "devsvc/socket_writer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace sm::devsvc {

bool SendAll(int fd, iovec* iov, std::size_t count, int flags) {
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  while (msg.msg_iovlen > 0) {
    const ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    std::size_t done = static_cast<std::size_t>(n);
    // With entries of 12 and 100 bytes and 50 sent, the first is dropped and the second advances
    // by 38. Empty entries go even when done is 0, or the outer loop would not end.
    while (msg.msg_iovlen > 0 && (done > 0 || msg.msg_iov[0].iov_len == 0)) {
      const std::size_t take = std::min(done, msg.msg_iov[0].iov_len);
      msg.msg_iov[0].iov_base = static_cast<std::uint8_t*>(msg.msg_iov[0].iov_base) + take;
      msg.msg_iov[0].iov_len -= take;
      done -= take;
      if (msg.msg_iov[0].iov_len == 0) {
        ++msg.msg_iov;
        --msg.msg_iovlen;
      }
    }
  }
  return true;
}

}  // namespace sm::devsvc
