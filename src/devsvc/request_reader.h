// Reading request messages, as a device service does on each connection.
#pragma once

#include <cstdint>
#include <span>

#include "devsvc/socket_reader.h"
#include "devsvc/wire_format.h"

namespace sm::devsvc {

// Reads request messages from `fd` (not owned) through one buffer large
// enough for two of the longest, so that a header and its body, and several
// pipelined requests, usually arrive in one recv.
class RequestReader {
 public:
  static constexpr std::size_t kBufferSize = 2 * (RequestHeader::kSize + kMaxLength);

  explicit RequestReader(int fd) : reader_(fd, kBufferSize) {}

  enum class Result {
    kMessage,  // `header` and `input` hold the next request
    kEnd,      // end of stream, or an error on the socket
    kTooLong,  // a length above kMaxLength: the connection must be closed
    kNotYet,   // (Arrived only) no whole request has arrived yet
  };

  // Reads the next request. On kMessage `input` views its inLength bytes of
  // input until the next call, which wipes them from the buffer (the input
  // of a Login carries the PIN); on kTooLong `header` holds the offending
  // header.
  Result Next(RequestHeader& header, std::span<const std::uint8_t>& input);

  // Whether Next would return at once: kMessage when a whole request (or
  // a header over the limit) is buffered, after taking in what has arrived
  // on the socket without waiting for more; kEnd at the end of the stream.
  // Next still reports the request itself.
  Result Arrived();

  // The whole read buffer (SocketReader::storage), for checks.
  std::span<const std::uint8_t> storage() const { return reader_.storage(); }

 private:
  SocketReader reader_;
};

}  // namespace sm::devsvc
