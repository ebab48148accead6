// The service's life and its device socket: starting and stopping, the Unix
// sockets and their listeners, admitting a device connection, removal and
// insertion of the token. The request path is requests.cpp (with the link
// model in link.cpp and channel ownership in channels.cpp), control
// connections control_connections.cpp, the TCP listener tcp_listener.cpp.
#include "daemon/server.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/accept.h"
#include "daemon/connection.h"
#include "daemon/log.h"
#include "daemon/peer.h"
#include "devsvc/named_event.h"
#include "devsvc/socket_writer.h"
#include "devsvc/wire_format.h"

namespace sm::softtoken {
namespace {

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

Server::Server(std::filesystem::path deviceDir, std::unique_ptr<Token> token)
    : deviceDir_(std::move(deviceDir)), owner_(geteuid()), token_(std::move(token)) {
  // The service starts with the token just powered up: no channel is open
  // that no user of the service owns.
  token_->PowerOff();
}

Server::~Server() {
  Stop();
  OPENSSL_cleanse(secret_.data(), secret_.size());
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
  // named objects beside it: it belongs to the directory's group, not to
  // this process's primary group, so that a member whose membership is
  // supplementary may connect too.
  const bool groupShared = !control && stat(deviceDir_.c_str(), &st) == 0 && (st.st_mode & S_IWGRP) != 0;
  const mode_t mode = groupShared ? 0660 : 0600;
  const gid_t group = groupShared ? st.st_gid : static_cast<gid_t>(-1);
  // Bound, listening and given its group and mode inside a directory only
  // this user can enter, then renamed into place: nobody else who may write
  // to the device directory can put a link where a chmod by name would
  // follow it.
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
  } else if (group != static_cast<gid_t>(-1) && st.st_gid != group &&
             fchownat(dir, kStagingName, static_cast<uid_t>(-1), group, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only when it is not the group's already: in a setgid directory (the
    // unit's), or with the group as this process's primary group, nothing
    // is changed, so a system call filter that denies chown (the unit's
    // ~@privileged) never meets one.
    failed = errno == EPERM ? "giving it to the device directory's group (the service must be a member of it)"
                            : "giving it to the device directory's group";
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
  l.thread = control ? std::thread(&Server::ControlLoop, this, fd) : std::thread(&Server::AcceptLoop, this, fd);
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
  // their handshake end with the TCP listener's loop; those serving control
  // lines are among the control connections.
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
  AcceptGuard guard(devicePath().string());
  for (;;) {
    int fd = -1;
    const AcceptGuard::Outcome outcome = guard.Accept(listenFd, 0, fd);
    if (outcome == AcceptGuard::Outcome::kClosed) return;  // the listener was shut down
    if (outcome == AcceptGuard::Outcome::kAgain) continue;
    const std::optional<uid_t> uid = Admit(fd, false);
    if (!uid || !AddConnection(fd, false, *uid)) close(fd);  // no token: the opening fails
  }
}

bool Server::AddConnection(int fd, bool tcp, uid_t uid) {
  auto c = std::make_shared<Connection>(fd, tcp, uid);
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
  Log(LogLevel::kDebug, "connection {} opened (uid {}{})", fd, uid, tcp ? ", tcp" : "");
  return true;
}

std::optional<uid_t> Server::Admit(int fd, bool control) {
  const std::string where = (control ? controlPath() : devicePath()).string();
  PeerCredentials peer;
  std::string error;
  if (!ReadPeerCredentials(fd, peer, error)) {
    LogLimited(admissionLog_, LogLevel::kWarning, "{}: cannot tell who connected ({}); connection closed", where,
               error);
    return std::nullopt;
  }
  const std::optional<gid_t> group = control ? std::nullopt : deviceGroup_;
  if (PeerAllowed(peer, owner_, group)) return peer.uid;
  if (group) {
    LogLimited(admissionLog_, LogLevel::kWarning,
               "{}: connection from uid {} (pid {}) refused: not uid {}, root or a member of group {}", where,
               peer.uid, peer.pid, owner_, *group);
  } else {
    LogLimited(admissionLog_, LogLevel::kWarning, "{}: connection from uid {} (pid {}) refused: not uid {} or root",
               where, peer.uid, peer.pid, owner_);
  }
  return std::nullopt;
}

void Server::Remove() {
  std::lock_guard<std::mutex> control(controlMu_);
  if (!present_.load() || stopping_.load()) return;
  {
    std::lock_guard<std::mutex> lock(tokenMu_);
    present_.store(false);
    token_->PowerOff();
    ForgetChannels();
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

}  // namespace sm::softtoken
