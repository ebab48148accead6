// smtokend's control socket: the input is what one client writes to the
// control socket of a running service (then it closes its sending side).
// The service must answer at most one line, starting with "ok" or
// "error", and end the connection; it must never crash or hang, and it keeps
// serving the next client.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "daemon/log.h"
#include "daemon/server.h"
#include "softtoken_support.h"
#include "token/token.h"

namespace {

namespace st = sm::softtoken;
namespace fs = std::filesystem;

// Bytes of the input offered to the service: a reader that stops early
// leaves the rest unsent instead of blocking the client.
constexpr std::size_t kMaxSent = 16384;

struct Fixture {
  fs::path stateDir, deviceDir;
  std::unique_ptr<st::Server> server;
};
Fixture* fixture = nullptr;

constexpr const char* kFuzzer = "smtokend_control";

[[noreturn]] void Fault(const char* what, unsigned long value) { sm::fuzz::Fault(kFuzzer, what, value); }
fs::path MakeDir(const char* stem) { return sm::fuzz::MakeScratchDir(kFuzzer, stem); }

// Writes what the socket takes without blocking, then waits for it to take
// more only while the service has not answered yet.
void SendSome(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT | POLLIN, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) return;  // answered or closed: the rest is not read
      continue;
    }
    return;  // the service closed the connection
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  st::SetLogLevel(st::LogLevel::kError);
  fixture = new Fixture;
  fixture->stateDir = MakeDir("fuzz-control-state");
  fixture->deviceDir = MakeDir("fuzz-control-device");
  sm::fuzz::ProvisionFuzzToken(kFuzzer, fixture->stateDir);
  std::string error;
  auto store = st::Store::Open(fixture->stateDir, error);
  if (!store) Fault("store does not open", 0);
  auto token = st::Token::Load(std::move(store), error);
  if (!token) Fault("token does not load", 0);
  fixture->server = std::make_unique<st::Server>(fixture->deviceDir, std::move(token));
  if (!fixture->server->Start(error)) Fault("service does not start", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = fixture->server->controlPath().string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) Fault("connect", errno);
  SendSome(fd, data, std::min(size, kMaxSent));
  shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);

  if (reply.empty()) return 0;
  const std::size_t newline = reply.find('\n');
  if (newline == std::string::npos) Fault("reply without its line feed", reply.size());
  if (newline + 1 != reply.size()) Fault("more than one reply line", reply.size());
  if (reply.rfind("ok", 0) != 0 && reply.rfind("error", 0) != 0) Fault("reply of another kind", reply.size());
  return 0;
}
