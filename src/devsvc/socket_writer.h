// Writing whole messages to a stream socket.
#pragma once

#include <sys/uio.h>

#include <cstddef>

namespace sm::devsvc {

// Sends every byte of `iov[0..count)` with sendmsg (one system call when the
// socket takes it all), continuing after a partial write or an interrupt.
// Never raises SIGPIPE. `flags` are added to each call (e.g. MSG_DONTWAIT,
// with which a full socket ends the send). `iov` is consumed. False when the
// socket fails.
bool SendAll(int fd, iovec* iov, std::size_t count, int flags = 0);

}  // namespace sm::devsvc
