#include "devsvc/socket_reader.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sm::devsvc {

SocketReader::SocketReader(int fd, std::size_t capacity)
    : fd_(fd), capacity_(capacity), buffer_(new std::uint8_t[capacity]()) {}

SocketReader::~SocketReader() { explicit_bzero(buffer_.get(), capacity_); }

void SocketReader::WipeTaken() {
  if (taken_ == 0) return;
  explicit_bzero(buffer_.get() + begin_ - taken_, taken_);
  taken_ = 0;
}

void SocketReader::Consume(std::size_t n) {
  WipeTaken();
  explicit_bzero(buffer_.get() + begin_, n);
  begin_ += n;
}

std::span<const std::uint8_t> SocketReader::Take(std::size_t n) {
  WipeTaken();
  const std::span<const std::uint8_t> taken(buffer_.get() + begin_, n);
  begin_ += n;
  taken_ = n;
  return taken;
}

void SocketReader::Compact() {
  if (begin_ == 0) return;
  const std::size_t kept = end_ - begin_;
  std::memmove(buffer_.get(), buffer_.get() + begin_, kept);
  // Everything before begin_ was wiped when it was consumed or taken (the
  // callers wipe what Take handed over first), so of the vacated tail only
  // the part of the old copy that the move did not overwrite still holds
  // bytes: [max(kept, begin_), end_).
  const std::size_t stale = std::max(kept, begin_);
  explicit_bzero(buffer_.get() + stale, end_ - stale);
  end_ = kept;
  begin_ = 0;
}

bool SocketReader::FillAvailable() {
  WipeTaken();
  Compact();
  if (end_ == capacity_) return true;
  for (;;) {
    const ssize_t n = recv(fd_, buffer_.get() + end_, capacity_ - end_, MSG_DONTWAIT);
    if (n > 0) end_ += static_cast<std::size_t>(n);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool SocketReader::Fill(std::size_t need) {
  WipeTaken();
  if (end_ - begin_ >= need) return true;
  if (need > capacity_) return false;
  Compact();
  while (end_ < need) {
    const ssize_t n = recv(fd_, buffer_.get() + end_, capacity_ - end_, 0);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool SocketReader::ReadInto(std::uint8_t* out, std::size_t length) {
  WipeTaken();
  const std::size_t have = std::min(length, end_ - begin_);
  if (out != nullptr && have > 0) std::memcpy(out, buffer_.get() + begin_, have);
  // A body may be plaintext, key material or a secret the token read back:
  // once delivered (or discarded) it does not stay in the buffer.
  explicit_bzero(buffer_.get() + begin_, have);
  begin_ += have;
  std::size_t done = have;
  std::size_t rest = length - have;
  if (rest == 0) return true;
  begin_ = end_ = 0;
  while (rest > 0) {
    ssize_t n;
    if (out != nullptr) {
      iovec iov[2] = {{out + done, rest}, {buffer_.get(), capacity_}};
      n = readv(fd_, iov, 2);
    } else {
      n = recv(fd_, buffer_.get(), std::min(rest, capacity_), 0);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const std::size_t got = static_cast<std::size_t>(n);
    if (out == nullptr) explicit_bzero(buffer_.get(), got);  // discarded, so not kept either
    if (got > rest) {
      if (out != nullptr) end_ = got - rest;  // read ahead into the buffer
      done += rest;
      rest = 0;
    } else {
      done += got;
      rest -= got;
    }
  }
  return true;
}

}  // namespace sm::devsvc
