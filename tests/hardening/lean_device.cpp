/*
 * Plays the device side of the protocol over a Unix stream socket. The constructor binds and
 * listens before it starts the thread, so a client can connect as soon as it returns. That thread
 * accepts one connection and answers its requests in order until it ends, so a second client waits
 * in the listen backlog meanwhile. The destructor works with the thread through `stopping_` and
 * `connection_`.
 */
#include "lean_device.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "devsvc/device_directory.h"
#include "devsvc/wire_format.h"

namespace sm::hardening {
namespace {

// A stream may deliver a request in pieces, so this loops until all `n` bytes are in. End of
// stream or an error gives false, even after part of them came; `n` of 0 succeeds without a read.
bool ReadAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

// Both words go out low byte first: status 0xC063 becomes 63 C0. `lengthWord` is not checked
// against `data`, so a test can claim any length.
std::vector<std::uint8_t> ResponseFrame(std::uint16_t status, std::uint16_t lengthWord,
                                        std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> frame(4 + data.size());
  frame[0] = static_cast<std::uint8_t>(status);
  frame[1] = static_cast<std::uint8_t>(status >> 8);
  frame[2] = static_cast<std::uint8_t>(lengthWord);
  frame[3] = static_cast<std::uint8_t>(lengthWord >> 8);
  if (!data.empty()) std::memcpy(frame.data() + 4, data.data(), data.size());
  return frame;
}

LeanDevice::LeanDevice(const std::filesystem::path& dir, Answer answer, std::uint16_t channel)
    : path_(dir / devsvc::DeviceSocketName()), answer_(std::move(answer)), channel_(channel) {
  // A socket file left at this path would make bind fail.
  std::filesystem::remove(path_);
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path_.string();
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 8) != 0) {
    throw std::runtime_error("LeanDevice: cannot listen on " + p);
  }
  thread_ = std::thread(&LeanDevice::Serve, this);
}

LeanDevice::~LeanDevice() {
  stopping_.store(true);
  // Ends a blocked accept and a blocked read of the connection being served.
  shutdown(listenFd_, SHUT_RDWR);
  if (const int fd = connection_.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
  // The descriptor is closed after the join, while no accept can still be using it.
  thread_.join();
  close(listenFd_);
  std::filesystem::remove(path_);
}

void LeanDevice::Serve() {
  while (!stopping_.load()) {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    connection_.store(fd);
    // The destructor may have read `connection_` as -1 just before the store above; it had set
    // `stopping_` by then, so this check ends the connection instead.
    if (stopping_.load()) shutdown(fd, SHUT_RDWR);
    ServeConnection(fd);
    connection_.store(-1);
    close(fd);
  }
}

void LeanDevice::ServeConnection(int fd) {
  std::vector<std::uint8_t> input;
  for (;;) {
    devsvc::RequestHeader::Bytes bytes;
    if (!ReadAll(fd, bytes.data(), bytes.size())) break;
    const devsvc::RequestHeader request = devsvc::DecodeRequestHeader(bytes);
    const std::uint32_t inLength = request.inLength, outLength = request.outLength;
    // Checked before the resize, so an oversized claim allocates nothing; the connection ends
    // without a reply.
    if (!request.WithinLimit()) break;
    input.resize(inLength);
    if (!ReadAll(fd, input.data(), inLength)) break;

    std::vector<std::uint8_t> output;
    if (request.ioControlCode == devsvc::kIoctlExchange) {
      exchanges_.fetch_add(1);
      if (inLength >= 2 && input[0] == 0 && input[1] == 0) {
        // With channel 7 the frame is 00 00 02 00 07 00.
        const std::uint8_t channel[2] = {static_cast<std::uint8_t>(channel_), static_cast<std::uint8_t>(channel_ >> 8)};
        output = ResponseFrame(0, 2, channel);
      } else {
        output = answer_(input, outLength);
      }
      if (output.size() > outLength) output.resize(outLength);
    }
    devsvc::ReplyHeader::Bytes reply =
        devsvc::Encode(devsvc::ReplyHeader{request.tag, 0, static_cast<std::uint32_t>(output.size())});
    iovec iov[2] = {{reply.data(), reply.size()}, {output.data(), output.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = output.empty() ? 1 : 2;
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end the test
    // process.
    if (sendmsg(fd, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size() + output.size())) break;
  }
}

}  // namespace sm::hardening
