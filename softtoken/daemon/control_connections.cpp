// Control connections: accepting them on the control socket (and taking
// those of the TCP listener), one thread each, one command line each
// (control.h), and the status line.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/accept.h"
#include "daemon/connection.h"
#include "daemon/control.h"
#include "daemon/log.h"

namespace sm::softtoken {

// Runs until the guard reports kClosed. A descriptor that Admit refuses is still owned here and is
// closed at once; an admitted one passes to StartControlConnection.
void Server::ControlLoop(int listenFd) {
  AcceptGuard guard(controlPath().string());
  for (;;) {
    int fd = -1;
    const AcceptGuard::Outcome outcome = guard.Accept(listenFd, 0, fd);
    if (outcome == AcceptGuard::Outcome::kClosed) return;
    if (outcome == AcceptGuard::Outcome::kAgain) continue;
    if (!Admit(fd, true)) {
      close(fd);
      continue;
    }
    StartControlConnection(fd);
  }
}

void Server::StartControlConnection(int fd) {
  std::lock_guard<std::mutex> lock(controlConnMu_);
  // The finished ones go first, with their descriptors.
  for (auto it = controlConnections_.begin(); it != controlConnections_.end();) {
    // The join is short, as setting finished is the last thing ServeControl does. Closing waits
    // for the join, so the thread never works on a closed descriptor.
    if ((*it)->finished.load()) {
      (*it)->thread.join();
      close((*it)->fd);
      it = controlConnections_.erase(it);
    } else {
      ++it;
    }
  }
  // The record lives on the heap, so the reference given to its thread stays valid when the
  // pointer moves into the container.
  auto cc = std::make_unique<ControlConnection>(fd);
  cc->thread = std::thread(&Server::ServeControl, this, std::ref(*cc));
  controlConnections_.push_back(std::move(cc));
}

// Reads byte by byte up to a newline, 256 bytes, or the end of the stream. A client that sends
// nothing and closes therefore gets the empty command error.
void Server::ServeControl(ControlConnection& cc) {
  std::string line;
  char ch;
  while (line.size() < 256 && recv(cc.fd, &ch, 1, 0) == 1 && ch != '\n') line.push_back(ch);
  const std::string reply = RunControlCommand(*this, line) + "\n";
  send(cc.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  ::shutdown(cc.fd, SHUT_RDWR);  // the client reads the reply up to here
  // Must come last: from here on StartControlConnection may join this thread and destroy cc.
  cc.finished.store(true);
}

// Takes each lock in its own scope and never two at once here, so no lock order arises; in return
// the figures may come from slightly different moments.
std::string Server::StatusText() {
  std::size_t conns = 0, channels = 0, regs = 0;
  LinkModel link;
  {
    std::lock_guard<std::mutex> lock(connMu_);
    for (auto& c : connections_) conns += c->finished.load() ? 0 : 1;
  }
  {
    std::lock_guard<std::mutex> lock(tokenMu_);
    channels = token_->openChannels();
  }
  {
    std::lock_guard<std::mutex> lock(linkMu_);
    link = link_;
  }
  {
    std::lock_guard<std::mutex> lock(regMu_);
    regs = registrations_.size();
  }
  return fmt::format(
      "present={} connections={} channels={} removal-events={} requests={} fail-next={} withhold-next={} "
      "reverse-next={} link-latency-us={} link-bytes-per-second={} replies-waiting={} tcp-port={}",
      present_.load() ? "yes" : "no", conns, channels, regs, requests_.load(), faults_.failNext(),
      faults_.withholdNext(), faults_.reverseNext() ? "yes" : "no", link.latencyUs, link.bytesPerSecond,
      RepliesWaiting(), tcpPort_);
}

}  // namespace sm::softtoken
