// The loopback TCP listener: its socket and secret file, and each
// connection's handshake, after which it is served as a device connection
// or a control connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/connection.h"
#include "daemon/log.h"
#include "daemon/tcp_bridge.h"
#include "devsvc/socket_writer.h"
#include "devsvc/wire_format.h"

namespace sm::softtoken {

void Server::ListenTcp(std::uint16_t port, std::filesystem::path secretFile) {
  tcpWanted_ = true;
  tcpPort_ = port;
  secretFile_ = std::move(secretFile);
}

bool Server::StartTcp(std::string& error) {
  if (!NewBridgeSecret(secret_, error)) return false;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  tcp_.thread = std::thread(&Server::ControlLoop, this, fd, true);
  return true;
}

void Server::ServeTcp(ControlConnection& cc) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  char address[INET_ADDRSTRLEN] = "?";
  if (getpeername(cc.fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  }
  const std::string who = fmt::format("127.0.0.1:{}: connection from {}:{}", tcpPort_, address, ntohs(peer.sin_port));
  std::size_t got = 0;
  switch (ReadHandshake(cc.fd, secret_, got)) {
    case Handshake::kDevice: {
      const int one = 1;
      setsockopt(cc.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The connection's own descriptor: this one stays with the
      // handshake's record and is closed when that is reaped.
      const int fd = fcntl(cc.fd, F_DUPFD_CLOEXEC, 0);
      if (fd >= 0 && AddConnection(fd, true, TcpUser())) break;
      if (fd >= 0) close(fd);
      if (!stopping_.load()) {
        devsvc::ReplyHeader::Bytes refusal = devsvc::Encode(devsvc::ReplyHeader{devsvc::kAdmissionTag, ENODEV, 0});
        iovec iov{refusal.data(), refusal.size()};
        devsvc::SendAll(cc.fd, &iov, 1, MSG_DONTWAIT);
      }
      ::shutdown(cc.fd, SHUT_RDWR);
      break;
    }
    case Handshake::kControl:
      ServeControl(cc);
      return;
    case Handshake::kShort:
      Log(LogLevel::kWarning, "{} closed: it ended after {} of the {} handshake bytes", who, got,
          devsvc::kHandshakeSize);
      ::shutdown(cc.fd, SHUT_RDWR);
      break;
    case Handshake::kWrongSecret:
      Log(LogLevel::kWarning, "{} refused: wrong secret", who);
      ::shutdown(cc.fd, SHUT_RDWR);
      break;
    case Handshake::kUnknownRole:
      Log(LogLevel::kWarning, "{} refused: unknown role", who);
      ::shutdown(cc.fd, SHUT_RDWR);
      break;
  }
  cc.finished.store(true);
}

}  // namespace sm::softtoken
