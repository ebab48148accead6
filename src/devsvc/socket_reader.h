// Buffered reading of length-prefixed messages from a stream socket.
//
// Messages are read through one buffer, so a header and its body (and
// several pipelined messages) usually arrive in one recv. ReadInto receives
// a large body straight into its destination, reading ahead into the buffer
// behind it in the same system call. Message bodies taken out of the buffer
// are wiped from it, and so is the whole buffer when the reader goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace sm::devsvc {

class SocketReader {
 public:
  // Reads from `fd` (not owned) through a buffer of `capacity` bytes.
  SocketReader(int fd, std::size_t capacity);
  ~SocketReader();
  SocketReader(const SocketReader&) = delete;
  SocketReader& operator=(const SocketReader&) = delete;

  // Buffers at least `need` bytes (at most the capacity). False at end of
  // stream or on an error.
  bool Fill(std::size_t need);
  const std::uint8_t* data() const { return buffer_.get() + begin_; }
  std::size_t buffered() const { return end_ - begin_; }
  std::span<const std::uint8_t> view() const { return {data(), buffered()}; }
  void Consume(std::size_t n) { begin_ += n; }

  // Takes the next `length` bytes of the stream into `out`, or discards them
  // when `out` is null. False at end of stream or on an error.
  bool ReadInto(std::uint8_t* out, std::size_t length);

 private:
  int fd_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace sm::devsvc
