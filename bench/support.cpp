/*
 * Starts the processes a benchmark talks to and drives one of them directly over its stream
 * socket. Children go through Spawn, which hands them this process's environment, and a
 * constructor returns only after its process has reported readiness; the destructors send SIGTERM
 * and then wait for the exit. On the client side, Send writes a request header and body in one
 * gathered write, and ReadReply takes the matching header and output from the shared read buffer.
 * The calls above them differ in how many requests they leave outstanding. The tag counter runs on
 * across calls on one connection.
 */
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "devsvc/device_directory.h"
#include "devsvc/socket_writer.h"
#include "devsvc/wire_format.h"

extern char** environ;

namespace sm::bench {
namespace {

// Returns -1 when posix_spawn fails. args[0] is used as a path as it stands, since posix_spawn,
// unlike posix_spawnp, does not search PATH.
pid_t Spawn(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions) {
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must stay unchanged until posix_spawn
  // returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], actions, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

// A child killed by a signal yields -1, just as a failed wait does; a child that calls exit(3)
// yields 3.
int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns a connected descriptor that the caller must close, or -1 on any failure.
int ConnectUnix(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The path needs room for its terminating NUL: with Linux's 108-byte sun_path, 107 characters
  // fit and 108 are refused.
  if (p.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text << "\n";
  if (!out) throw std::runtime_error("cannot write " + path.string());
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace

void TakeOwnArguments(int& argc, char** argv, const std::function<bool(const char*)>& own) {
  // Compacts argv in place. Slot 0, the program name, is never offered to own. With {prog, a, b,
  // c} and own accepting b, c moves to slot 2 and argc becomes 3.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (!own(argv[i])) argv[kept++] = argv[i];
  }
  argc = kept;
}

int RunProcess(const std::vector<std::string>& argv) {
  const pid_t pid = Spawn(argv, nullptr);
  return pid < 0 ? -1 : WaitExit(pid);
}

SoftToken::SoftToken(const std::filesystem::path& smtokend, const std::filesystem::path& root)
    : deviceDir_(root / "dev") {
  const std::filesystem::path state = root / "state";
  std::filesystem::create_directories(state);
  std::filesystem::permissions(state, std::filesystem::perms::owner_all);
  WriteFile(root / "pin", kPin);
  WriteFile(root / "secure", "bench-secure-password");
  // The test-only PBKDF2 count: the benchmarks time the transport, not the KDF.
  if (RunProcess({smtokend.string(), "init", "--state-dir", state.string(), "--pin-file", (root / "pin").string(),
                  "--secure-password-file", (root / "secure").string(), "--kdf-iterations", "1000",
                  "--weak-kdf-for-tests"}) != 0) {
    throw std::runtime_error("smtokend init failed");
  }
  const std::filesystem::path pidFile = root / "smtokend.pid";
  // --daemon returns only once the sockets are up.
  if (RunProcess({smtokend.string(), "--state-dir", state.string(), "--device-dir", deviceDir_.string(), "--daemon",
                  "--pid-file", pidFile.string(), "--log-level", "error"}) != 0) {
    throw std::runtime_error("smtokend did not start");
  }
  // The pid has to come from the file because the process that RunProcess waited for has already
  // exited, leaving the daemon detached.
  std::ifstream in(pidFile);
  in >> pid_;
  if (!in || pid_ <= 0) throw std::runtime_error("no pid in " + pidFile.string());
  // The final 1 replaces a value already in the environment.
  setenv(devsvc::kDeviceDirectoryVariable, deviceDir_.c_str(), 1);
}

SoftToken::~SoftToken() {
  if (pid_ <= 0) return;
  // The daemon is not our child: wait for its exit on a pidfd.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  // The pidfd is opened before the signal, so it refers to the running daemon and still reports an
  // exit that happens before poll is reached. Without a pidfd the signal is sent but nothing
  // waits.
  kill(pid_, SIGTERM);
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    // A pidfd becomes readable when its process exits; the loop only restarts a poll interrupted
    // by a signal.
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    close(pidfd);
  }
}

std::string SoftToken::Control(const std::string& line) const {
  const int fd = ConnectUnix(deviceDir_ / devsvc::ControlSocketName());
  if (fd < 0) throw std::runtime_error("control socket unreachable");
  const std::string out = line + "\n";
  // MSG_NOSIGNAL keeps a closed peer from killing this process with SIGPIPE. The reply loop also
  // ends when the peer closes, so the result can then be empty or cut short.
  send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  std::string reply;
  char ch;
  while (recv(fd, &ch, 1, 0) == 1 && ch != '\n') reply.push_back(ch);
  close(fd);
  return reply;
}

RawService::RawService(const std::filesystem::path& executable, const std::filesystem::path& socketPath,
                       unsigned latencyUs)
    : socketPath_(socketPath) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  // The child inherits the write end (and only it) and writes one byte
  // there once it listens.
  fcntl(ready[1], F_SETFD, 0);
  std::vector<std::string> argv = {executable.string(), socketPath.string(), std::to_string(ready[1])};
  if (latencyUs > 0) argv.push_back(std::to_string(latencyUs));
  pid_ = Spawn(argv, nullptr);
  // The parent must drop its own write end, or the read below would never see end of file if the
  // child died before writing its byte. With it closed, such a child gives n == 0 and the
  // constructor throws.
  close(ready[1]);
  char byte = 0;
  ssize_t n;
  do {
    n = read(ready[0], &byte, 1);
  } while (n < 0 && errno == EINTR);
  close(ready[0]);
  if (pid_ < 0 || n != 1) throw std::runtime_error("raw service did not start");
}

RawService::~RawService() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // This service is a direct child, so waitpid both waits for it and reaps it.
  WaitExit(pid_);
}

// fd_ is declared before reader_ and so is connected by the time reader_ receives it. message_ has
// room for one header plus the largest body.
RawClient::RawClient(const std::filesystem::path& socketPath)
    : fd_(ConnectUnix(socketPath)), message_(devsvc::RequestHeader::kSize + devsvc::kMaxLength), reader_(fd_, 128 * 1024) {
  if (fd_ < 0) throw std::runtime_error("cannot connect to " + socketPath.string());
}

RawClient::~RawClient() {
  if (fd_ >= 0) close(fd_);
}

bool RawClient::Send(const std::uint8_t* body, std::size_t length, std::size_t outLength) {
  // message_ holds the header and, for the baseline requests, zero bodies.
  using devsvc::RequestHeader;
  devsvc::Encode(RequestHeader{nextTag_++, devsvc::kIoctlExchange, static_cast<std::uint32_t>(length),
                               static_cast<std::uint32_t>(outLength)},
                 std::span(message_).first<RequestHeader::kSize>());
  // A null body points at the bytes of message_ behind the header, which stay zero because only
  // the header part is ever written. In that case length must not exceed kMaxLength.
  iovec iov[2] = {{message_.data(), RequestHeader::kSize},
                  {const_cast<std::uint8_t*>(body != nullptr ? body : message_.data() + RequestHeader::kSize), length}};
  return devsvc::SendAll(fd_, iov, length == 0 ? 1 : 2);
}

// Header and output are both buffered before the header is consumed, and the output is taken even
// when the reply carries an error, so the next call starts at a header. The resulting span points
// into the reader's buffer.
bool RawClient::ReadReply(std::span<const std::uint8_t>& reply, std::uint32_t* tag) {
  using devsvc::ReplyHeader;
  if (!reader_.Fill(ReplyHeader::kSize)) return false;
  const ReplyHeader h = devsvc::DecodeReplyHeader(reader_.view().first<ReplyHeader::kSize>());
  if (tag != nullptr) *tag = h.tag;
  if (!reader_.Fill(ReplyHeader::kSize + h.outLength)) return false;
  reader_.Consume(ReplyHeader::kSize);
  reply = reader_.Take(h.outLength);
  return h.error == 0;
}

bool RawClient::PingPong(std::size_t requestBody, std::size_t replyBody) {
  std::span<const std::uint8_t> reply;
  return Send(nullptr, requestBody, replyBody) && ReadReply(reply) && reply.size() == replyBody;
}

bool RawClient::Stream(std::size_t count, std::size_t inFlight, const std::uint8_t* body, std::size_t requestBody,
                       std::size_t replyBody) {
  std::size_t sent = 0, received = 0;
  std::span<const std::uint8_t> reply;
  while (received < count) {
    // Keeps a sliding window: with count 5 and inFlight 2, two requests go out, then each reply
    // read lets one more out until five are sent. inFlight must be at least 1, or the first read
    // would wait for a reply to nothing.
    while (sent < count && sent - received < inFlight) {
      if (!Send(body, requestBody, replyBody)) return false;
      ++sent;
    }
    if (!ReadReply(reply) || reply.size() != replyBody) return false;
    ++received;
  }
  return true;
}

bool RawClient::Exchange(const std::uint8_t* frame, std::size_t length, std::size_t outLength,
                         std::span<const std::uint8_t>& reply) {
  return Send(frame, length, outLength) && ReadReply(reply);
}

bool RawClient::Frames(std::size_t count, std::size_t inFlight, std::span<const std::uint8_t> header,
                       std::uint16_t step, const std::uint8_t* source, std::size_t chunk, std::uint8_t* destination,
                       std::size_t replyBody) {
  using devsvc::RequestHeader;
  const std::size_t headerLength = header.size();
  if (headerLength > 8) return false;
  std::uint8_t frame[8];
  std::memcpy(frame, header.data(), headerLength);
  // The fourth word is little-endian and exists only in an 8-byte header; shorter headers are sent
  // unchanged for each chunk.
  const std::uint16_t fourth = headerLength == 8 ? static_cast<std::uint16_t>(header[6] | header[7] << 8) : 0;
  const std::uint32_t firstTag = nextTag_;
  const std::size_t bodyLength = headerLength + (source != nullptr ? chunk : 0);
  std::size_t sent = 0, received = 0;
  std::span<const std::uint8_t> reply;
  while (received < count) {
    while (sent < count && sent - received < inFlight) {
      if (headerLength == 8) {
        // The word wraps modulo 65536. Starting at 0x0210 with step 4, request 3 carries 0x021C,
        // stored as 0x1C, 0x02.
        const auto word = static_cast<std::uint16_t>(fourth + step * sent);
        frame[6] = static_cast<std::uint8_t>(word);
        frame[7] = static_cast<std::uint8_t>(word >> 8);
      }
      devsvc::Encode(RequestHeader{nextTag_++, devsvc::kIoctlExchange, static_cast<std::uint32_t>(bodyLength),
                                   static_cast<std::uint32_t>(replyBody)},
                     std::span(message_).first<RequestHeader::kSize>());
      iovec iov[3] = {{message_.data(), RequestHeader::kSize},
                      {frame, headerLength},
                      {const_cast<std::uint8_t*>(source != nullptr ? source + sent * chunk : frame), chunk}};
      if (!devsvc::SendAll(fd_, iov, source != nullptr ? 3 : 2)) return false;
      ++sent;
    }
    std::uint32_t tag = 0;
    if (!ReadReply(reply, &tag) || reply.size() != replyBody || reply[0] != 0 || reply[1] != 0) return false;
    // The tag tells which chunk a reply belongs to, so arrival order does not matter. With
    // firstTag 10, tag 12 gives index 2, and a 2032-byte chunk lands at offset 4064. Unsigned
    // subtraction stays right when the counter wraps, and a tag from before this run becomes a
    // huge index that the next check rejects.
    const std::size_t index = tag - firstTag;
    if (index >= sent) return false;
    if (destination != nullptr && replyBody >= 4 + chunk) std::memcpy(destination + index * chunk, reply.data() + 4, chunk);
    ++received;
  }
  return true;
}

}  // namespace sm::bench
