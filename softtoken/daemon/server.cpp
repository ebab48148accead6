#include "daemon/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>

#include "base/byte_order.h"
#include "daemon/control.h"
#include "daemon/log.h"
#include "daemon/peer.h"
#include "devsvc/named_event.h"
#include "devsvc/request_reader.h"
#include "devsvc/socket_writer.h"
#include "devsvc/wire_format.h"

namespace sm::softtoken {
namespace {

bool NameIsUsable(std::string_view name) {
  return !name.empty() && name.size() <= 200 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Response frames may carry keys, memory contents or plaintext: each is
// cleared once it is sent, before its storage is reused or released.
void Wipe(Bytes& frame) {
  if (!frame.empty()) OPENSSL_cleanse(frame.data(), frame.size());
}

bool SocketAddress(const std::filesystem::path& path, sockaddr_un& addr, std::string& error) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) {
    error = "socket path " + p + ": longer than the " + std::to_string(sizeof addr.sun_path - 1) +
            " bytes a Unix socket name may have";
    return false;
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// A socket is bound as <device dir>/.bind-XXXXXX/s before it is renamed to
// its name. The name is shorter than the control socket's, so a device
// directory whose control socket fits has room for it.
constexpr const char* kStagingDir = ".bind-XXXXXX";
constexpr const char* kStagingName = "s";

}  // namespace

struct Server::Connection {
  Connection(int f, bool t) : fd(f), tcp(t) {}
  const int fd;  // closed only by Serve, when the thread is done with it
  // From the TCP listener: registrations carry event handles, and a removal
  // sends the removal notice first.
  const bool tcp;
  std::thread thread;
  std::mutex mu;
  std::vector<std::uint32_t> pending;  // guarded by mu
  bool removed = false;                // guarded by mu
  std::atomic<bool> finished{false};

  // Replies waiting for their link time, in the order they are sent.
  struct Queued {
    std::uint32_t tag, error;
    Bytes output;
    Clock::time_point due;
  };
  std::deque<Queued> queue;       // guarded by mu
  std::vector<Bytes> sent;        // guarded by mu: frames the writer is done with, to reuse
  bool readerDone = false;        // guarded by mu
  std::condition_variable wake;   // queue, readerDone or removed changed
  std::thread writer;             // started and joined by the connection's thread

  // Touched only by the connection's own thread: storage for the next
  // response frame, and the reverse-pair state.
  Bytes storage;
  struct Held {
    std::uint32_t tag, error;
    Bytes output;
    std::optional<Clock::time_point> due;
  };
  std::optional<Held> held;
};

struct Server::ControlConnection {
  explicit ControlConnection(int f) : fd(f) {}
  const int fd;  // closed by whoever joins the thread, so shutdown never meets a reused number
  std::thread thread;
  std::atomic<bool> finished{false};
};

Server::Server(std::filesystem::path deviceDir, std::unique_ptr<Token> token)
    : deviceDir_(std::move(deviceDir)), owner_(geteuid()), token_(std::move(token)) {}

Server::~Server() {
  Stop();
  OPENSSL_cleanse(secret_.data(), secret_.size());
}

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

bool Server::Listen(const std::filesystem::path& path, Listener& l, bool control, std::string& error) {
  sockaddr_un addr{};
  if (!SocketAddress(path, addr, error)) return false;
  const std::string p = path.string();
  struct stat st{};
  if (lstat(p.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = "socket path " + p + ": exists and is not a socket";
      return false;
    }
    // A socket file nobody listens on is a leftover of a service that died;
    // the rename below replaces it.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live = probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) close(probe);
    if (live) {
      error = "socket path " + p + ": another device service is listening there";
      return false;
    }
  }
  // The control socket is the owner's alone. The device socket is open to
  // the group when the device directory is shared by a group, as for the
  // named objects beside it.
  const bool groupShared = !control && stat(deviceDir_.c_str(), &st) == 0 && (st.st_mode & S_IWGRP) != 0;
  const mode_t mode = groupShared ? 0660 : 0600;
  // Bound, listening and given its mode inside a directory only this user
  // can enter, then renamed into place: nobody else who may write to the
  // device directory can put a link where a chmod by name would follow it.
  std::string staging = (deviceDir_ / kStagingDir).string();
  if (mkdtemp(staging.data()) == nullptr) {
    error = "socket path " + p + ": cannot make a staging directory in " + deviceDir_.string() + ": " +
            std::strerror(errno);
    return false;
  }
  // The mode and the rename go through a descriptor of that directory: if
  // someone swapped the directory's name meanwhile, the bind went elsewhere
  // and they find no socket in it.
  const int dir = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const std::filesystem::path bound = std::filesystem::path(staging) / kStagingName;
  sockaddr_un stagingAddr{};
  int fd = -1;
  const char* failed = nullptr;
  if (dir < 0) {
    failed = "open of the staging directory";
  } else if (!SocketAddress(bound, stagingAddr, error)) {
    failed = "";
  } else if ((fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0) {
    failed = "socket";
  } else if (bind(fd, reinterpret_cast<const sockaddr*>(&stagingAddr), sizeof stagingAddr) != 0) {
    failed = "bind";
  } else if (listen(fd, 128) != 0) {
    failed = "listen";
  } else if (fstatat(dir, kStagingName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode)) {
    errno = ENOENT;
    failed = "the staged socket is not where it was bound";
  } else if (fchmodat(dir, kStagingName, mode, 0) != 0) {
    failed = "chmod";
  } else if (renameat(dir, kStagingName, AT_FDCWD, p.c_str()) != 0) {
    failed = "rename into place";
  }
  if (failed != nullptr && *failed != '\0') error = "socket path " + p + ": " + failed + ": " + std::strerror(errno);
  const bool ok = failed == nullptr;
  if (dir >= 0) {
    unlinkat(dir, kStagingName, 0);  // left only when something failed
    ::close(dir);
  }
  rmdir(staging.c_str());
  if (!ok) {
    if (fd >= 0) close(fd);
    return false;
  }
  l.fd = fd;
  l.thread = control ? std::thread(&Server::ControlLoop, this, fd, false) : std::thread(&Server::AcceptLoop, this, fd);
  return true;
}

void Server::StopListener(Listener& l, const std::filesystem::path& path) {
  if (l.fd < 0) return;
  ::shutdown(l.fd, SHUT_RDWR);  // wakes the blocked accept
  if (l.thread.joinable()) l.thread.join();
  close(l.fd);
  l.fd = -1;
  if (!path.empty()) unlink(path.c_str());
}

bool Server::Start(std::string& error) {
  std::lock_guard<std::mutex> lock(controlMu_);
  std::error_code ec;
  if (!std::filesystem::is_directory(deviceDir_, ec)) {
    if (!std::filesystem::create_directories(deviceDir_, ec) && ec) {
      error = "device directory " + deviceDir_.string() + ": " + ec.message();
      return false;
    }
    Log(LogLevel::kInfo, "created device directory {}", deviceDir_.string());
  }
  struct stat st{};
  if (stat(deviceDir_.c_str(), &st) != 0) {
    error = "device directory " + deviceDir_.string() + ": " + std::strerror(errno);
    return false;
  }
  deviceGroup_ = st.st_gid;
  // The control socket's name is the longest one bound here (the staging
  // names included).
  sockaddr_un longest{};
  if (!SocketAddress(controlPath(), longest, error)) return false;
  if (!Listen(devicePath(), device_, false, error)) return false;
  present_.store(true);
  if (!Listen(controlPath(), control_, true, error)) {
    present_.store(false);
    StopListener(device_, devicePath());
    return false;
  }
  if (tcpWanted_ && !StartTcp(error)) {
    present_.store(false);
    StopListener(control_, controlPath());
    StopListener(device_, devicePath());
    return false;
  }
  if (tcpWanted_) {
    Log(LogLevel::kInfo, "serving {} (control {}) and 127.0.0.1:{} (secret in {})", devicePath().string(),
        controlPath().string(), tcpPort_, secretFile_.string());
  } else {
    Log(LogLevel::kInfo, "serving {} (control {})", devicePath().string(), controlPath().string());
  }
  return true;
}

void Server::Stop() {
  if (stopping_.exchange(true)) return;
  // The control side first and without controlMu_: a control command
  // (remove, insert) may be running and need it. TCP connections still in
  // their handshake or serving control lines are among the control
  // connections.
  StopListener(control_, controlPath());
  StopListener(tcp_, {});
  if (secretFileWritten_) unlink(secretFile_.c_str());
  std::vector<std::unique_ptr<ControlConnection>> controls;
  {
    std::lock_guard<std::mutex> l(controlConnMu_);
    controls.swap(controlConnections_);
    for (auto& cc : controls) ::shutdown(cc->fd, SHUT_RDWR);
  }
  for (auto& cc : controls) {
    if (cc->thread.joinable()) cc->thread.join();
    close(cc->fd);
  }
  std::lock_guard<std::mutex> lock(controlMu_);
  StopListener(device_, devicePath());
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard<std::mutex> l(connMu_);
    conns.swap(connections_);
  }
  for (auto& c : conns) ::shutdown(c->fd, SHUT_RDWR);
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
}

void Server::AcceptLoop(int listenFd) {
  for (;;) {
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
        Log(LogLevel::kWarning, "accept on {}: {}", devicePath().string(), std::strerror(errno));
        continue;
      }
      return;  // the listener was shut down
    }
    if (!Admit(fd, false) || !AddConnection(fd, false)) close(fd);  // no token: the opening fails
  }
}

bool Server::AddConnection(int fd, bool tcp) {
  auto c = std::make_shared<Connection>(fd, tcp);
  {
    std::lock_guard<std::mutex> lock(connMu_);
    if (!present_.load() || stopping_.load()) return false;
    // Reap connections whose threads are done.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->finished.load()) {
        (*it)->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    if (tcp) {
      // Admitted: the client may send requests once it has read this.
      devsvc::ReplyHeader::Bytes admission = devsvc::Encode(devsvc::ReplyHeader{devsvc::kAdmissionTag, 0, 0});
      iovec iov{admission.data(), admission.size()};
      if (!devsvc::SendAll(fd, &iov, 1)) return false;
    }
    connections_.push_back(c);
    c->thread = std::thread(&Server::Serve, this, c);
  }
  Log(LogLevel::kDebug, "connection {} opened{}", fd, tcp ? " (tcp)" : "");
  return true;
}

void Server::Serve(std::shared_ptr<Connection> c) {
  devsvc::RequestReader reader(c->fd);
  for (;;) {
    devsvc::RequestHeader header;
    std::span<const std::uint8_t> body;
    const auto r = reader.Next(header, body);
    if (r == devsvc::RequestReader::Result::kTooLong) {
      Log(LogLevel::kWarning, "connection {}: request longer than {} bytes, closing it", c->fd, kMaxMessageLength);
      break;
    }
    if (r == devsvc::RequestReader::Result::kEnd) break;
    const Clock::time_point arrival = linkOn_.load(std::memory_order_relaxed) ? Clock::now() : Clock::time_point();
    {
      std::lock_guard<std::mutex> lock(c->mu);
      c->pending.push_back(header.tag);
    }
    Handle(*c, header.tag, header.ioControlCode, header.outLength, body, arrival);
  }
  // Before the peer sees its connection end, so that a client that has seen
  // the end knows the channels are gone.
  ReleaseChannelsOf(*c);
  {
    std::lock_guard<std::mutex> lock(c->mu);
    c->readerDone = true;
  }
  c->wake.notify_all();
  // The writer sends what is queued (at its due time, or at once after a
  // removal or on shutdown) and ends.
  if (c->writer.joinable()) c->writer.join();
  {
    std::lock_guard<std::mutex> lock(c->mu);
    c->pending.clear();
    ::shutdown(c->fd, SHUT_RDWR);
  }
  Log(LogLevel::kDebug, "connection {} closed", c->fd);
  close(c->fd);
  c->finished.store(true);
}

bool Server::TakeOne(std::atomic<unsigned>& counter) {
  unsigned v = counter.load();
  while (v > 0 && !counter.compare_exchange_weak(v, v - 1)) {
  }
  return v > 0;
}

void Server::Handle(Connection& c, std::uint32_t tag, std::uint32_t code, std::uint32_t outLength,
                    std::span<const std::uint8_t> input, Clock::time_point arrival) {
  requests_.fetch_add(1, std::memory_order_relaxed);
  if (TakeOne(withholdNext_)) {
    Log(LogLevel::kInfo, "withholding the reply to request {} (code {:#x})", tag, code);
    return;  // stays pending
  }
  const bool holdThis = !c.held && reverseNext_.load(std::memory_order_relaxed) && reverseNext_.exchange(false);
  std::uint32_t error = 0;
  Bytes output;
  std::optional<Clock::time_point> due;
  if (TakeOne(failNext_)) {
    error = EIO;
  } else if (!present_.load()) {
    error = ENODEV;
  } else {
    switch (code) {
      case kIoctlExchange: {
        if (c.storage.capacity() == 0 && c.writer.joinable()) {
          std::lock_guard<std::mutex> lock(c.mu);
          if (!c.sent.empty()) {
            c.storage = std::move(c.sent.back());
            c.sent.pop_back();
          }
        }
        std::lock_guard<std::mutex> lock(tokenMu_);
        if (!present_.load()) {
          error = ENODEV;
          break;
        }
        Response resp = token_->Execute(input, std::move(c.storage));
        if (resp.malformed) {
          Log(LogLevel::kWarning, "request {}: frame of {} bytes too short for its command", tag, input.size());
          error = EINVAL;
          break;
        }
        if (resp.frame.size() >= 2 && (resp.frame[0] == 0x65 && resp.frame[1] == 0x81)) {
          Log(LogLevel::kError, "state store refused a change: {}", token_->lastStoreError());
        }
        NoteChannelUse(c, resp.channel);
        // The reply carries at most what the request offered, as a driver
        // copying into a buffer of that size would.
        if (resp.frame.size() > outLength) {
          OPENSSL_cleanse(resp.frame.data() + outLength, resp.frame.size() - outLength);
          resp.frame.resize(outLength);
        }
        output = std::move(resp.frame);
        if (linkOn_.load(std::memory_order_relaxed)) due = LinkDue(arrival, input.size() + output.size());
        break;
      }
      case kIoctlRegister:
      case kIoctlUnregister: {
        if (c.tcp) {
          // The client's own handle of its event: the client keeps the
          // registration and sets the event on the removal notice.
          if (input.size() != 4) error = EINVAL;
          break;
        }
        const std::string name(reinterpret_cast<const char*>(input.data()), input.size());
        if (!NameIsUsable(name)) {
          error = EINVAL;
          break;
        }
        std::lock_guard<std::mutex> lock(regMu_);
        if (code == kIoctlRegister) {
          registrations_.insert(name);
        } else if (auto it = registrations_.find(name); it != registrations_.end()) {
          registrations_.erase(it);
        }
        Log(LogLevel::kDebug, "removal event {} {}", Printable(name),
            code == kIoctlRegister ? "registered" : "unregistered");
        break;
      }
      case kIoctlResetChannel:
        if (input.size() != 4 || LoadU32(input.data()) != 0) error = EINVAL;
        break;
      case kIoctlResetPipe:
        if (input.size() != 4 || LoadU32(input.data()) > 3) error = EINVAL;
        break;
      default:
        Log(LogLevel::kWarning, "request {}: unknown control code {:#x}", tag, code);
        error = EINVAL;
        break;
    }
  }
  if (holdThis) {
    c.held = Connection::Held{tag, error, std::move(output), due};
    return;
  }
  Deliver(c, tag, error, std::move(output), due);
  if (c.held) {
    Connection::Held h = std::move(*c.held);
    c.held.reset();
    Deliver(c, h.tag, h.error, std::move(h.output), h.due);
  }
}

std::optional<Server::Clock::time_point> Server::LinkDue(Clock::time_point arrival, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(linkMu_);
  if (link_.latencyUs == 0 && link_.bytesPerSecond == 0) return std::nullopt;  // switched off meanwhile
  const Clock::time_point start = std::max(arrival + std::chrono::microseconds(link_.latencyUs), linkBusyUntil_);
  Clock::duration transfer{};
  if (link_.bytesPerSecond != 0) {
    transfer = std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(bytes * 1'000'000'000ull / link_.bytesPerSecond));
  }
  linkBusyUntil_ = start + transfer;
  return linkBusyUntil_;
}

void Server::Deliver(Connection& c, std::uint32_t tag, std::uint32_t error, Bytes output,
                     std::optional<Clock::time_point> due) {
  std::unique_lock<std::mutex> lock(c.mu);
  if (!due && c.queue.empty()) {
    SendLocked(c, tag, error, output);
    lock.unlock();
    Wipe(output);
    if (output.capacity() > c.storage.capacity()) c.storage = std::move(output);
    return;
  }
  // Behind the queue, so that replies keep their order; a reply without a
  // link time of its own goes as soon as those ahead of it have gone.
  c.queue.push_back(Connection::Queued{tag, error, std::move(output), due.value_or(Clock::time_point())});
  if (!c.writer.joinable()) c.writer = std::thread(&Server::WriteLoop, this, std::ref(c));
  lock.unlock();
  c.wake.notify_one();
  {
    std::lock_guard<std::mutex> w(waitingMu_);
    ++waiting_;
  }
  waitingCv_.notify_all();
}

std::size_t Server::RepliesWaiting() {
  std::lock_guard<std::mutex> lock(waitingMu_);
  return waiting_;
}

void Server::AwaitRepliesWaiting(std::size_t n) {
  std::unique_lock<std::mutex> lock(waitingMu_);
  waitingCv_.wait(lock, [&] { return waiting_ >= n; });
}

void Server::WriteLoop(Connection& c) {
  // The link model is a simulation of time: wake close to the due time
  // rather than within the default 50 us of timer slack.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::unique_lock<std::mutex> lock(c.mu);
  for (;;) {
    c.wake.wait(lock, [&] { return !c.queue.empty() || c.readerDone; });
    if (c.queue.empty()) return;  // the reader is done and everything is sent
    // Wait for the head's time; a removal or shutdown sends it at once (as
    // ENODEV, or not at all when removal has answered it already).
    const Clock::time_point due = c.queue.front().due;
    c.wake.wait_until(lock, due, [&] { return c.removed || stopping_.load() || Clock::now() >= due; });
    Connection::Queued q = std::move(c.queue.front());
    c.queue.pop_front();
    SendLocked(c, q.tag, q.error, q.output);
    Wipe(q.output);
    {
      std::lock_guard<std::mutex> w(waitingMu_);
      --waiting_;
    }
    if (c.sent.size() < 4 && q.output.capacity() != 0) c.sent.push_back(std::move(q.output));
  }
}

void Server::SendLocked(Connection& c, std::uint32_t tag, std::uint32_t error, std::span<const std::uint8_t> output) {
  auto it = std::find(c.pending.begin(), c.pending.end(), tag);
  if (it == c.pending.end()) return;  // already answered (removal)
  c.pending.erase(it);
  if (c.removed) {
    error = ENODEV;
    output = {};
  }
  devsvc::ReplyHeader::Bytes header =
      devsvc::Encode(devsvc::ReplyHeader{tag, error, static_cast<std::uint32_t>(output.size())});
  iovec iov[2] = {{header.data(), header.size()}, {const_cast<std::uint8_t*>(output.data()), output.size()}};
  // After a removal a client that stops reading must not hold us up. A
  // failed send means the peer is gone; its thread sees the end of input.
  devsvc::SendAll(c.fd, iov, output.empty() ? 1 : 2, c.removed ? MSG_DONTWAIT : 0);
}

void Server::Remove() {
  std::lock_guard<std::mutex> control(controlMu_);
  if (!present_.load() || stopping_.load()) return;
  {
    std::lock_guard<std::mutex> lock(tokenMu_);
    present_.store(false);
    token_->PowerOff();
    channelUsers_.clear();
  }
  Log(LogLevel::kInfo, "token removed");
  // 1. Every registered removal event, then forget them.
  std::multiset<std::string> names;
  {
    std::lock_guard<std::mutex> lock(regMu_);
    names.swap(registrations_);
  }
  for (auto it = names.begin(); it != names.end(); it = names.upper_bound(*it)) {
    std::string reason;
    switch (devsvc::SetNamedEvent(deviceDir_, *it, reason)) {
      case devsvc::EventOutcome::kSet:
        Log(LogLevel::kDebug, "removal event {} set", Printable(*it));
        break;
      case devsvc::EventOutcome::kAbsent:
      case devsvc::EventOutcome::kNotHeld:
        Log(LogLevel::kDebug, "removal event {} has no holder", Printable(*it));
        break;
      case devsvc::EventOutcome::kNotAnEvent:
        Log(LogLevel::kWarning, "removal event {}: {}, not a named event; left alone", Printable(*it), reason);
        break;
    }
  }
  // 2. Every pending request gets ENODEV; 3. every connection closes. The
  // read side is shut so that each connection's thread answers what is
  // still buffered with ENODEV and then sees the end of input.
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard<std::mutex> lock(connMu_);
    conns.swap(connections_);
  }
  // Bridged clients set their own registered events on the notice; every
  // one of them gets it before any pending request is answered.
  for (auto& c : conns) {
    if (!c->tcp) continue;
    std::lock_guard<std::mutex> lock(c->mu);
    devsvc::ReplyHeader::Bytes notice =
        devsvc::Encode(devsvc::ReplyHeader{devsvc::kRemovalNoticeTag, ENODEV, 0});
    iovec iov{notice.data(), notice.size()};
    devsvc::SendAll(c->fd, &iov, 1, MSG_DONTWAIT);
  }
  for (auto& c : conns) {
    {
      // All at once under the connection's lock, so that nothing the writer
      // sends comes between them: the pending requests are answered in the
      // order they arrived, and the queued replies find theirs answered.
      std::lock_guard<std::mutex> lock(c->mu);
      c->removed = true;
      const std::vector<std::uint32_t> tags = c->pending;
      for (std::uint32_t tag : tags) SendLocked(*c, tag, ENODEV, {});
    }
    c->wake.notify_all();
    ::shutdown(c->fd, SHUT_RD);
  }
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
  // 4. Refuse connections until insertion.
  StopListener(device_, devicePath());
  Log(LogLevel::kInfo, "{} connection(s) closed; {} refuses connections", conns.size(), devicePath().string());
}

bool Server::Insert(std::string& error) {
  std::lock_guard<std::mutex> control(controlMu_);
  if (present_.load() || stopping_.load()) return true;
  // The token is present before the socket is: a client that connects the
  // moment the socket appears must be served, not refused as if the token
  // were still out.
  {
    std::lock_guard<std::mutex> lock(tokenMu_);
    present_.store(true);
  }
  if (!Listen(devicePath(), device_, false, error)) {
    std::lock_guard<std::mutex> lock(tokenMu_);
    present_.store(false);
    return false;
  }
  Log(LogLevel::kInfo, "token inserted");
  return true;
}

void Server::SetLink(LinkModel link) {
  std::lock_guard<std::mutex> lock(linkMu_);
  link_ = link;
  linkOn_.store(link.latencyUs != 0 || link.bytesPerSecond != 0);
}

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
      present_.load() ? "yes" : "no", conns, channels, regs, requests_.load(), failNext_.load(),
      withholdNext_.load(), reverseNext_.load() ? "yes" : "no", link.latencyUs, link.bytesPerSecond,
      RepliesWaiting(), tcpPort_);
}

bool Server::Admit(int fd, bool control) {
  const std::string where = (control ? controlPath() : devicePath()).string();
  PeerCredentials peer;
  std::string error;
  if (!ReadPeerCredentials(fd, peer, error)) {
    Log(LogLevel::kWarning, "{}: cannot tell who connected ({}); connection closed", where, error);
    return false;
  }
  const std::optional<gid_t> group = control ? std::nullopt : deviceGroup_;
  if (PeerAllowed(peer, owner_, group)) return true;
  if (group) {
    Log(LogLevel::kWarning, "{}: connection from uid {} (pid {}) refused: not uid {}, root or a member of group {}",
        where, peer.uid, peer.pid, owner_, *group);
  } else {
    Log(LogLevel::kWarning, "{}: connection from uid {} (pid {}) refused: not uid {} or root", where, peer.uid,
        peer.pid, owner_);
  }
  return false;
}

void Server::NoteChannelUse(const Connection& c, std::uint16_t channel) {
  if (channel == 0) return;
  if (token_->HasChannel(channel)) {
    channelUsers_[channel].insert(&c);
  } else {
    channelUsers_.erase(channel);  // the frame closed it
  }
}

void Server::ReleaseChannelsOf(const Connection& c) {
  std::size_t closed = 0;
  {
    std::lock_guard<std::mutex> lock(tokenMu_);
    for (auto it = channelUsers_.begin(); it != channelUsers_.end();) {
      if (it->second.erase(&c) != 0 && it->second.empty()) {
        token_->ReleaseChannel(it->first);
        it = channelUsers_.erase(it);
        ++closed;
      } else {
        ++it;
      }
    }
  }
  if (closed != 0) Log(LogLevel::kDebug, "connection {}: {} channel(s) closed with their last user", c.fd, closed);
}

void Server::ControlLoop(int listenFd, bool tcp) {
  for (;;) {
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
        Log(LogLevel::kWarning, "accept on {}: {}", tcp ? "the tcp listener" : controlPath().string(),
            std::strerror(errno));
        continue;
      }
      return;  // the listener was shut down
    }
    if (!tcp && !Admit(fd, true)) {
      close(fd);
      continue;
    }
    std::lock_guard<std::mutex> lock(controlConnMu_);
    for (auto it = controlConnections_.begin(); it != controlConnections_.end();) {
      if ((*it)->finished.load()) {
        (*it)->thread.join();
        close((*it)->fd);
        it = controlConnections_.erase(it);
      } else {
        ++it;
      }
    }
    auto cc = std::make_unique<ControlConnection>(fd);
    cc->thread = std::thread(tcp ? &Server::ServeTcp : &Server::ServeControl, this, std::ref(*cc));
    controlConnections_.push_back(std::move(cc));
  }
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
      if (fd >= 0 && AddConnection(fd, true)) break;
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

void Server::ServeControl(ControlConnection& cc) {
  std::string line;
  char ch;
  while (line.size() < 256 && recv(cc.fd, &ch, 1, 0) == 1 && ch != '\n') line.push_back(ch);
  const std::string reply = RunControlCommand(*this, line) + "\n";
  send(cc.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  ::shutdown(cc.fd, SHUT_RDWR);  // the client reads the reply up to here
  cc.finished.store(true);
}

}  // namespace sm::softtoken
