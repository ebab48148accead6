// trnusb_peer: the Linux side of the test driver. It listens on 127.0.0.1
// on an ephemeral port, stores the port and a fresh secret as the driver's
// PeerPort and PeerSecret (wine reg import), runs the command it is given (a
// test program under Wine), takes each connection after the driver's
// handshake (devsvc/tcp_bridge.h), answers its request messages as
// peer_script.h says, and exits with the command's exit status.
//
//   trnusb_peer COMMAND [ARGS...]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_order.h"
#include "devsvc/request_reader.h"
#include "devsvc/socket_writer.h"
#include "devsvc/wire_format.h"
#include "peer_command.h"
#include "peer_script.h"

namespace {

using sm::devsvc::ReplyHeader;
using sm::devsvc::RequestHeader;
using sm::wintest::PeerOp;

constexpr std::uint32_t kErrnoNoDevice = 19;
constexpr std::uint32_t kErrnoInvalid = 22;

struct Request {
  RequestHeader header;
  std::vector<std::uint8_t> input;
};

bool SendReply(int fd, std::uint32_t tag, std::uint32_t error, std::vector<std::uint8_t> output) {
  auto head = sm::devsvc::Encode(ReplyHeader{tag, error, static_cast<std::uint32_t>(output.size())});
  iovec iov[2] = {{head.data(), head.size()}, {output.data(), output.size()}};
  return sm::devsvc::SendAll(fd, iov, output.empty() ? 1 : 2);
}

std::vector<std::uint8_t> Echo(const Request& r) {
  std::vector<std::uint8_t> out;
  if (r.input.size() > 1) out.assign(r.input.rbegin(), r.input.rend() - 1);
  out.resize(std::min<std::size_t>(out.size(), r.header.outLength));
  return out;
}

// Answers `r` by itself; false when the connection is to be closed.
bool Answer(int fd, const Request& r) {
  const std::uint32_t tag = r.header.tag;
  switch (r.header.ioControlCode) {
    case sm::devsvc::kIoctlRegister:
    case sm::devsvc::kIoctlUnregister:
      return SendReply(fd, tag, 0, {});
    case sm::devsvc::kIoctlResetChannel:
    case sm::devsvc::kIoctlResetPipe: {
      // u32 0 for the channel, u32 0..3 for a pipe.
      const std::uint32_t limit = r.header.ioControlCode == sm::devsvc::kIoctlResetChannel ? 0 : 3;
      const bool valid = r.input.size() == 4 && sm::LoadU32(r.input.data()) <= limit;
      return SendReply(fd, tag, valid ? 0 : kErrnoInvalid, {});
    }
    case sm::devsvc::kIoctlExchange:
      break;
    default:
      return SendReply(fd, tag, kErrnoInvalid, {});
  }
  const auto op = static_cast<PeerOp>(r.input.empty() ? 0 : r.input[0]);
  switch (op) {
    case PeerOp::kEcho:
    case PeerOp::kHoldUntilNext:
      return SendReply(fd, tag, 0, Echo(r));
    case PeerOp::kFail:
      return SendReply(fd, tag, r.input.size() > 1 ? r.input[1] : kErrnoInvalid, {});
    case PeerOp::kTooLong:
      return SendReply(fd, tag, 0, std::vector<std::uint8_t>(r.header.outLength + 1, 0xA5));
    case PeerOp::kRemove:
      break;
  }
  return SendReply(fd, tag, kErrnoInvalid, {});
}

void Serve(int fd, const sm::wintest::peer::Secret& secret) {
  if (!sm::wintest::peer::ReadHandshake(fd, secret)) {
    std::fprintf(stderr, "trnusb_peer: a connection without the secret, closed\n");
    close(fd);
    return;
  }
  if (!SendReply(fd, sm::devsvc::kAdmissionTag, 0, {})) {
    close(fd);
    return;
  }
  sm::devsvc::RequestReader reader(fd);
  std::optional<Request> held;
  for (;;) {
    Request r;
    std::span<const std::uint8_t> input;
    if (reader.Next(r.header, input) != sm::devsvc::RequestReader::Result::kMessage) break;
    r.input.assign(input.begin(), input.end());
    const bool exchange = r.header.ioControlCode == sm::devsvc::kIoctlExchange && !r.input.empty();
    if (exchange && static_cast<PeerOp>(r.input[0]) == PeerOp::kRemove) {
      SendReply(fd, sm::devsvc::kRemovalNoticeTag, kErrnoNoDevice, {});
      if (held) SendReply(fd, held->header.tag, kErrnoNoDevice, {});
      SendReply(fd, r.header.tag, kErrnoNoDevice, {});
      break;
    }
    if (exchange && static_cast<PeerOp>(r.input[0]) == PeerOp::kHoldUntilNext && !held) {
      held = std::move(r);
      continue;
    }
    if (!Answer(fd, r)) break;
    if (held) {
      if (!Answer(fd, *held)) break;
      held.reset();
    }
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  sm::wintest::peer::Secret secret;
  if (const int status = sm::wintest::peer::Prepare("trnusb_peer", argc, argv, secret); status != 0) return status;
  std::uint16_t port = 0;
  const int listener = sm::wintest::peer::ListenOnLoopback("trnusb_peer", port);
  if (listener < 0) return 1;
  if (!sm::wintest::peer::PublishPeer("trnusb_peer", port, secret)) return 1;
  // The acceptor runs until the process exits with the command's status.
  sm::wintest::peer::AcceptInBackground(listener, [secret](int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Serve(fd, secret);
  });
  return sm::wintest::peer::Run(sm::wintest::peer::CommandOf(argc, argv));
}
