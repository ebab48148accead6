// The loopback TCP listener: its socket and secret file, and the loop that
// accepts its connections and runs their handshakes, after which each is
// served as a device connection or a control connection.
//
// The handshakes run on the listener's own thread, all of them at once, each
// a small record and a descriptor: a connection holds no thread of the
// service until it has proved the secret. At most kMaxPendingHandshakes are
// under way; a new connection beyond them ends the oldest, so a client that
// answers at once is served however many connections others hold open
// (they would have to make more than kMaxPendingHandshakes new connections
// during its round trip). Each has kHandshakeDeadline to finish; the loop
// waits in poll until the next byte or the next deadline, and closes a
// handshake the moment it ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "daemon/accept.h"
#include "daemon/connection.h"
#include "daemon/log.h"
#include "daemon/bridge_secret.h"
#include "devsvc/socket_writer.h"
#include "devsvc/wire_format.h"

namespace sm::softtoken {
namespace {

void SetBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

void Server::ListenTcp(std::uint16_t port, std::filesystem::path secretFile) {
  tcpWanted_ = true;
  tcpPort_ = port;
  secretFile_ = std::move(secretFile);
}

bool Server::StartTcp(std::string& error) {
  if (!NewBridgeSecret(secret_, error)) return false;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(tcpPort_);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 128) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error = "tcp listener 127.0.0.1:" + std::to_string(tcpPort_) + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  tcpPort_ = ntohs(address.sin_port);
  if (!WriteBridgeFile(secretFile_, tcpPort_, secret_, error)) {
    close(fd);
    return false;
  }
  secretFileWritten_ = true;
  tcp_.fd = fd;
  tcp_.thread = std::thread(&Server::TcpLoop, this, fd);
  return true;
}

void Server::TcpLoop(int listenFd) {
  const std::string where = "127.0.0.1:" + std::to_string(tcpPort_);
  AcceptGuard guard("the tcp listener " + where);
  // Oldest first.
  std::vector<std::unique_ptr<BridgeHandshake>> pending;
  std::vector<pollfd> fds;
  for (;;) {
    fds.assign(1, pollfd{listenFd, POLLIN, 0});
    for (const auto& h : pending) fds.push_back(pollfd{h->fd(), POLLIN, 0});
    int timeout = -1;
    if (!pending.empty()) {
      const auto next = std::min_element(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
                          return a->deadline() < b->deadline();
                        })->get()->deadline();
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - BridgeHandshake::Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) break;  // the listener was shut down
    const auto now = BridgeHandshake::Clock::now();
    // Each handshake that moved or ran out of time, at once.
    std::vector<std::unique_ptr<BridgeHandshake>> still;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      BridgeHandshake::State state = BridgeHandshake::State::kReading;
      if (fds[i + 1].revents != 0) state = pending[i]->Advance(secret_);
      if (state == BridgeHandshake::State::kReading && now >= pending[i]->deadline()) {
        LogLimited(handshakeLog_, LogLevel::kWarning, "{}: a connection closed: no handshake within {} ms ({} of {} bytes)",
                   where, kHandshakeDeadline.count(), pending[i]->bytesRead(), BridgeHandshake::kBytesFromClient);
        ::close(pending[i]->fd());
        continue;
      }
      if (state == BridgeHandshake::State::kReading) {
        still.push_back(std::move(pending[i]));
      } else {
        FinishHandshake(*pending[i], state);
      }
    }
    pending.swap(still);
    if (!(fds[0].revents & POLLIN)) continue;
    for (;;) {
      int fd = -1;
      const AcceptGuard::Outcome outcome = guard.Accept(listenFd, SOCK_NONBLOCK, fd);
      if (outcome == AcceptGuard::Outcome::kClosed) {
        for (const auto& h : pending) ::close(h->fd());
        return;
      }
      if (outcome == AcceptGuard::Outcome::kAgain) break;
      if (pending.size() >= kMaxPendingHandshakes) {
        LogLimited(handshakeLog_, LogLevel::kWarning,
                   "{}: {} handshakes under way; the oldest closed for a new connection", where, pending.size());
        ::close(pending.front()->fd());
        pending.erase(pending.begin());
      }
      pending.push_back(std::make_unique<BridgeHandshake>(fd, BridgeHandshake::Clock::now() + kHandshakeDeadline));
    }
  }
  for (const auto& h : pending) ::close(h->fd());
}

void Server::FinishHandshake(const BridgeHandshake& h, BridgeHandshake::State state) {
  const int fd = h.fd();
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  char address[INET_ADDRSTRLEN] = "?";
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  }
  const std::string who = fmt::format("127.0.0.1:{}: connection from {}:{}", tcpPort_, address, ntohs(peer.sin_port));
  switch (state) {
    case BridgeHandshake::State::kDevice: {
      SetBlocking(fd);
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (AddConnection(fd, true, TcpUser())) return;
      if (!stopping_.load()) {
        devsvc::ReplyHeader::Bytes refusal = devsvc::Encode(devsvc::ReplyHeader{devsvc::kAdmissionTag, ENODEV, 0});
        iovec iov{refusal.data(), refusal.size()};
        devsvc::SendAll(fd, &iov, 1, MSG_DONTWAIT);
      }
      break;
    }
    case BridgeHandshake::State::kControl:
      SetBlocking(fd);
      StartControlConnection(fd);
      return;
    case BridgeHandshake::State::kEnded:
      LogLimited(handshakeLog_, LogLevel::kWarning, "{} closed: it ended after {} of the {} handshake bytes", who,
                 h.bytesRead(), BridgeHandshake::kBytesFromClient);
      break;
    case BridgeHandshake::State::kWrongAnswer:
      LogLimited(handshakeLog_, LogLevel::kWarning, "{} refused: wrong secret (its answer does not prove it)", who);
      break;
    case BridgeHandshake::State::kUnknownRole:
      LogLimited(handshakeLog_, LogLevel::kWarning, "{} refused: unknown role", who);
      break;
    case BridgeHandshake::State::kFailed:
      LogLimited(handshakeLog_, LogLevel::kWarning, "{} closed: its challenge could not be made or sent", who);
      break;
    case BridgeHandshake::State::kReading:
      return;  // not finished: never passed here
  }
  ::close(fd);
}

}  // namespace sm::softtoken
