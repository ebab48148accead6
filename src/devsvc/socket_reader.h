// Buffered reading of length-prefixed messages from a stream socket.
//
// Messages are read through one buffer, so a header and its body (and
// several pipelined messages) usually arrive in one recv. ReadInto receives
// a large body straight into its destination, reading ahead into the buffer
// behind it in the same system call.
//
// No byte a caller has been handed stays in the buffer: what Consume and
// ReadInto take is wiped at once, what Take hands over is wiped by the next
// call on the reader, and the whole buffer is wiped when the reader goes. A
// request may carry a PIN and a reply plaintext or key material; neither
// lingers here while the connection waits for its next message.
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
  // The buffered bytes not yet taken.
  const std::uint8_t* data() const { return buffer_.get() + begin_; }
  std::size_t buffered() const { return end_ - begin_; }
  std::span<const std::uint8_t> view() const { return {data(), buffered()}; }

  // Takes in what has arrived on the socket, without waiting for more.
  // False at end of stream or on an error.
  bool FillAvailable();

  // Drops the next `n` buffered bytes (n <= buffered()), wiping them.
  void Consume(std::size_t n);

  // Hands over the next `n` buffered bytes (n <= buffered()) to be used in
  // place: the view stays readable until the next call on the reader, which
  // wipes them.
  std::span<const std::uint8_t> Take(std::size_t n);

  // Takes the next `length` bytes of the stream into `out`, or discards them
  // when `out` is null. False at end of stream or on an error.
  bool ReadInto(std::uint8_t* out, std::size_t length);

  // The whole buffer, bytes already taken and free space included: lets a
  // check see that nothing handed over stays behind.
  std::span<const std::uint8_t> storage() const { return {buffer_.get(), capacity_}; }

 private:
  // Wipes what the last Take handed over.
  void WipeTaken();
  // Moves the bytes not yet taken to the front of the buffer.
  void Compact();

  int fd_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t taken_ = 0;  // bytes just before begin_ handed over by Take, not yet wiped
};

}  // namespace sm::devsvc
