// The device-service wire format: the messages that pass between the
// library and a device service on one connection of the device socket.
//
// Each I/O control request is one request message (RequestHeader, then
// inLength bytes of input), answered by exactly one reply message on the
// same connection (ReplyHeader, then outLength bytes of output). Every
// field is a u32, little-endian. Requests may be pipelined and answered in
// any order; the tag pairs a reply with its request. A message goes out in
// one system call (SendAll) and is read through a buffer (SocketReader).
//
// The library, the soft token, the test devices, the benchmarks and the
// fuzzers all take these facts from here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/byte_order.h"

namespace sm::devsvc {

// I/O control codes.
inline constexpr std::uint32_t kIoctlExchange = 0x222050;      // input: request frame; output: response frame
inline constexpr std::uint32_t kIoctlRegister = 0x22208C;      // input: removal-event name; no output
inline constexpr std::uint32_t kIoctlUnregister = 0x222090;    // input: the same name; no output
inline constexpr std::uint32_t kIoctlResetChannel = 0x22203D;  // input: u32 0; no output
inline constexpr std::uint32_t kIoctlResetPipe = 0x222035;     // input: u32 pipe 0..3; no output

// Neither length of a request is ever above this; a service closes a
// connection that sends more. A reply's output is never longer than its
// request offered, so the same bound holds for replies.
inline constexpr std::uint32_t kMaxLength = 65536;

// The name of the machine-wide removal event that the library registers,
// which a device service sets when the token is removed.
inline constexpr std::string_view kRemovalEventName = "Global\\TARNOUSB-123456789";

struct RequestHeader {
  static constexpr std::size_t kSize = 16;
  using Bytes = std::array<std::uint8_t, kSize>;

  std::uint32_t tag = 0;            // chosen by the client, distinct among its requests in flight
  std::uint32_t ioControlCode = 0;  // one of the kIoctl codes
  std::uint32_t inLength = 0;       // bytes of input that follow the header
  std::uint32_t outLength = 0;      // bytes of output the client offers to receive

  bool WithinLimit() const { return inLength <= kMaxLength && outLength <= kMaxLength; }
  bool operator==(const RequestHeader&) const = default;
};

struct ReplyHeader {
  static constexpr std::size_t kSize = 12;
  using Bytes = std::array<std::uint8_t, kSize>;

  std::uint32_t tag = 0;        // the tag of the request answered
  std::uint32_t error = 0;      // 0, or the errno code the request failed with
  std::uint32_t outLength = 0;  // bytes of output that follow the header

  bool operator==(const ReplyHeader&) const = default;
};

inline void Encode(const RequestHeader& h, std::span<std::uint8_t, RequestHeader::kSize> out) {
  StoreU32(out.data(), h.tag);
  StoreU32(out.data() + 4, h.ioControlCode);
  StoreU32(out.data() + 8, h.inLength);
  StoreU32(out.data() + 12, h.outLength);
}

inline void Encode(const ReplyHeader& h, std::span<std::uint8_t, ReplyHeader::kSize> out) {
  StoreU32(out.data(), h.tag);
  StoreU32(out.data() + 4, h.error);
  StoreU32(out.data() + 8, h.outLength);
}

inline RequestHeader::Bytes Encode(const RequestHeader& h) {
  RequestHeader::Bytes bytes;
  Encode(h, bytes);
  return bytes;
}

inline ReplyHeader::Bytes Encode(const ReplyHeader& h) {
  ReplyHeader::Bytes bytes;
  Encode(h, bytes);
  return bytes;
}

// `in` is the first kSize bytes of a message; `std::span(buffer).first<kSize>()`
// takes them from a longer buffer.
inline RequestHeader DecodeRequestHeader(std::span<const std::uint8_t, RequestHeader::kSize> in) {
  return {LoadU32(in.data()), LoadU32(in.data() + 4), LoadU32(in.data() + 8), LoadU32(in.data() + 12)};
}

inline ReplyHeader DecodeReplyHeader(std::span<const std::uint8_t, ReplyHeader::kSize> in) {
  return {LoadU32(in.data()), LoadU32(in.data() + 4), LoadU32(in.data() + 8)};
}

}  // namespace sm::devsvc
