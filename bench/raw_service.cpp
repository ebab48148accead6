// smbench_rawd SOCKET READY_FD [LATENCY_US]: the raw baseline device service.
//
// Built like the soft token's service (one thread per connection, requests
// read through one buffer, each reply written with one sendmsg of header and
// body) but with no token behind it: every request is answered at once with
// error 0 and outLength bytes, taken from the request's own input (zeros
// where the input is shorter). What it costs is the transport alone. It
// writes one byte to READY_FD once it listens and runs until it is killed.
//
// With LATENCY_US it is instead a minimal echo device with a pipelined link:
// it answers the open request with channel 1, every other frame with status
// 0 and the frame's data echoed (as the echo command does), and sends each
// reply LATENCY_US after its request arrived. Requests in flight wait out
// their latencies side by side, as on a bus whose delay is in the round trip
// rather than in the device being busy; so it shows what keeping two chunks
// in flight buys against latency, which the soft token's link model (that
// charges each request's time while holding the token) cannot.
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "devsvc/request_reader.h"
#include "devsvc/socket_writer.h"
#include "devsvc/wire_format.h"

namespace {

using sm::devsvc::kMaxLength;
using sm::devsvc::ReplyHeader;
using sm::devsvc::RequestHeader;
using sm::devsvc::RequestReader;
using sm::devsvc::SendAll;

const std::uint8_t kZeros[kMaxLength] = {};

// One request as read from the socket; `input` stays valid until the
// reader is next used.
struct Request {
  RequestHeader header;
  std::span<const std::uint8_t> input;
};

// Reads the next request. False at the end of the connection or for a
// length above the limit.
bool NextRequest(RequestReader& reader, Request& r) {
  return reader.Next(r.header, r.input) == RequestReader::Result::kMessage;
}

void Serve(int fd) {
  RequestReader reader(fd);
  for (Request r; NextRequest(reader, r);) {
    const std::uint32_t outLength = r.header.outLength;
    ReplyHeader::Bytes header = sm::devsvc::Encode(ReplyHeader{r.header.tag, 0, outLength});
    const std::size_t fromInput = std::min<std::size_t>(r.input.size(), outLength);
    iovec iov[3] = {{header.data(), header.size()},
                    {const_cast<std::uint8_t*>(r.input.data()), fromInput},
                    {const_cast<std::uint8_t*>(kZeros), outLength - fromInput}};
    if (!SendAll(fd, iov, outLength > fromInput ? 3 : 2)) break;
  }
  close(fd);
}

// The echo device with a pipelined link: a reader files each request's reply
// with its due time, a writer sends each when it is due.
struct Pending {
  timespec due;
  std::vector<std::uint8_t> message;  // reply header and output
};

void AddMicros(timespec& t, long us) {
  t.tv_nsec += us * 1000;
  t.tv_sec += t.tv_nsec / 1'000'000'000;
  t.tv_nsec %= 1'000'000'000;
}

std::vector<std::uint8_t> EchoReply(const RequestHeader& request, std::span<const std::uint8_t> in) {
  const std::uint8_t* input = in.data();
  const std::size_t inLength = in.size();
  const std::uint32_t outLength = request.outLength;
  std::vector<std::uint8_t> m(ReplyHeader::kSize, 0);
  if (request.ioControlCode == sm::devsvc::kIoctlExchange && inLength >= 4) {
    const std::uint16_t command = static_cast<std::uint16_t>(input[0] | input[1] << 8);
    std::vector<std::uint8_t> frame(4, 0);  // status 0
    if (command == 0) {
      frame.insert(frame.end(), {1, 0});  // channel 1
    } else if (command != 1) {
      // Echo: the data behind the 6-byte header.
      if (inLength > 6) frame.insert(frame.end(), input + 6, input + inLength);
    }
    frame.resize(std::min<std::size_t>(std::max<std::size_t>(frame.size(), outLength), outLength), 0);
    const std::uint16_t length = static_cast<std::uint16_t>(frame.size() >= 4 ? frame.size() - 4 : 0);
    if (frame.size() >= 4) {
      frame[2] = static_cast<std::uint8_t>(length);
      frame[3] = static_cast<std::uint8_t>(length >> 8);
    }
    m.insert(m.end(), frame.begin(), frame.end());
  }
  sm::devsvc::Encode(ReplyHeader{request.tag, 0, static_cast<std::uint32_t>(m.size() - ReplyHeader::kSize)},
                     std::span(m).first<ReplyHeader::kSize>());
  return m;
}

void ServeDelayed(int fd, long latencyUs) {
  std::mutex mu;
  std::condition_variable filed;
  std::deque<Pending> queue;
  bool done = false;
  std::thread writer([&] {
    for (;;) {
      Pending p;
      {
        std::unique_lock<std::mutex> lock(mu);
        filed.wait(lock, [&] { return done || !queue.empty(); });
        if (queue.empty()) return;
        p = std::move(queue.front());
        queue.pop_front();
      }
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &p.due, nullptr) == EINTR) {
      }
      iovec iov{p.message.data(), p.message.size()};
      if (!SendAll(fd, &iov, 1)) return;
    }
  });
  RequestReader reader(fd);
  for (Request r; NextRequest(reader, r);) {
    Pending p;
    clock_gettime(CLOCK_MONOTONIC, &p.due);
    AddMicros(p.due, latencyUs);
    p.message = EchoReply(r.header, r.input);
    {
      std::lock_guard<std::mutex> lock(mu);
      queue.push_back(std::move(p));
    }
    filed.notify_one();
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  filed.notify_one();
  writer.join();
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: smbench_rawd SOCKET READY_FD [LATENCY_US]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = argv[1];
  if (path.size() >= sizeof addr.sun_path) return 1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 128) != 0) {
    std::perror("smbench_rawd");
    return 1;
  }
  const int ready = std::atoi(argv[2]);
  const long latencyUs = argc == 4 ? std::atol(argv[3]) : 0;
  const char byte = 1;
  if (write(ready, &byte, 1) != 1) return 1;
  close(ready);
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return 1;
    }
    if (latencyUs > 0) {
      std::thread(ServeDelayed, fd, latencyUs).detach();
    } else {
      std::thread(Serve, fd).detach();
    }
  }
}
