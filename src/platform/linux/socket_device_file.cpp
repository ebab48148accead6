// The POSIX device file: a Unix-domain stream socket to a device service, in
// the wire format of devsvc/wire_format.h.
//
// Each request goes out in one sendmsg, a chunk straight from the caller's
// buffer (SubmitGather). Replies are read through a buffer: a reply's output
// is copied from there into the request's own output buffer, or received
// straight into it where the buffer does not already hold it (SocketReader).
//
// How the connection ends decides what it means. The service closing or
// resetting it (end of file, ECONNRESET, EPIPE) is the device gone: the
// pending requests fail, hungUp_ is raised, and the socket is left as the
// peer left it, so that the removal watcher's poll() sees the hang-up too.
// A shutdown made here (Shutdown, or a reply that broke the wire rules)
// raises shutByLibrary_ first, and the watcher takes it for what it is.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/debug_log.h"
#include "devsvc/device_directory.h"
#include "devsvc/device_trust.h"
#include "devsvc/peer_identity.h"
#include "devsvc/socket_reader.h"
#include "devsvc/socket_writer.h"
#include "devsvc/wire_format.h"
#include "platform/device_file.h"
#include "platform/linux/errors.h"
#include "platform/linux/kernel_object_state.h"
#include "platform/linux/object_files.h"

namespace sm::platform {
namespace {

using devsvc::ReplyHeader;
using devsvc::RequestHeader;

constexpr std::size_t kReadBuffer = 64 * 1024;

class SocketDeviceFile final : public DeviceFile {
 public:
  explicit SocketDeviceFile(int fd) : fd_(fd), reader_(fd, kReadBuffer) {}
  ~SocketDeviceFile() override { close(fd_); }

  bool Submit(IoRequest& request, std::uint32_t code, std::span<const std::uint8_t> input,
              std::span<std::uint8_t> output) override {
    return Send(request, code, input, {}, output);
  }

  // The kernel takes both pieces from where they are in one sendmsg:
  // `staging` is not needed.
  bool SubmitGather(IoRequest& request, std::uint32_t code, std::span<const std::uint8_t> head,
                    std::span<const std::uint8_t> body, std::span<std::uint8_t> /*staging*/,
                    std::span<std::uint8_t> output) override {
    return Send(request, code, head, body, output);
  }

  void Wait(IoRequest& request) override {
    while (request.pending()) ReadReply();
  }

  int WaitFirst(IoRequest& a, IoRequest& b) override {
    for (;;) {
      if (!a.pending()) return 0;
      if (!b.pending()) return 1;
      ReadReply();
    }
  }

  void Shutdown() override {
    shutByLibrary_.store(true, std::memory_order_release);
    broken_.store(true, std::memory_order_release);
    // Wakes a thread blocked in recv and fails every later send; the
    // descriptor stays ours until the destructor.
    ::shutdown(fd_, SHUT_RDWR);
  }

  WatchEnd WatchForRemoval(const NamedEvent& removal, LocalEvent& stop) override {
    if (removal.state() == nullptr || stop.state() == nullptr) return WatchEnd::kFailed;
    switch (linux_backend::WaitForEvents(*removal.state(), *stop.state(), fd_, &shutByLibrary_)) {
      case linux_backend::WaitEnd::kFirst:
        return WatchEnd::kRemovalEvent;
      case linux_backend::WaitEnd::kSecond:
        return WatchEnd::kStopped;
      case linux_backend::WaitEnd::kConnection:
        return WatchEnd::kHungUp;
      case linux_backend::WaitEnd::kFailed:
        break;
    }
    return WatchEnd::kFailed;
  }

  bool HungUp() const override { return hungUp_.load(std::memory_order_acquire); }

 private:
  // Sends one request, its input `head` then `body`, behind its header in
  // one system call (a partial write continues) and files it as pending.
  bool Send(IoRequest& request, std::uint32_t code, std::span<const std::uint8_t> head,
            std::span<const std::uint8_t> body, std::span<std::uint8_t> output) {
    request.error = 0;
    request.bytesReturned = 0;
    request.output = output;
    int slot = -1;
    for (int i = 0; i < kMaxPending; ++i) {
      if (pending_[i] == nullptr) {
        slot = i;
        break;
      }
    }
    const std::size_t inputLength = head.size() + body.size();
    if (broken_.load(std::memory_order_acquire) || slot < 0 || inputLength > kMaxLength ||
        output.size() > kMaxLength) {
      request.state = IoRequest::State::kFailed;
      request.error = broken_ ? ENODEV : EINVAL;
      return false;
    }
    request.tag = nextTag_++;
    RequestHeader::Bytes header = devsvc::Encode(RequestHeader{
        request.tag, code, static_cast<std::uint32_t>(inputLength), static_cast<std::uint32_t>(output.size())});
    iovec iov[3] = {{header.data(), header.size()}};
    std::size_t count = 1;
    for (std::span<const std::uint8_t> piece : {head, body}) {
      if (!piece.empty()) iov[count++] = {const_cast<std::uint8_t*>(piece.data()), piece.size()};
    }
    if (!devsvc::SendAll(fd_, iov, count)) {
      if (errno == EPIPE || errno == ECONNRESET) {
        Lost(EIO);
      } else {
        Break(EIO);
      }
      request.state = IoRequest::State::kFailed;
      request.error = EIO;
      return false;
    }
    request.state = IoRequest::State::kPending;
    pending_[slot] = &request;
    return true;
  }

  // Fails every pending request: the connection can no longer be trusted.
  void Break(std::uint32_t error) {
    shutByLibrary_.store(true, std::memory_order_release);
    if (!broken_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
    FailPending(error);
  }

  // The service ended the connection: every pending request fails, and the
  // socket stays as it is for the watcher to see.
  void Lost(std::uint32_t error) {
    if (!shutByLibrary_.load(std::memory_order_acquire)) hungUp_.store(true, std::memory_order_release);
    broken_.store(true, std::memory_order_release);
    FailPending(error);
  }

  void FailPending(std::uint32_t error) {
    for (IoRequest*& p : pending_) {
      if (p != nullptr) {
        p->state = IoRequest::State::kFailed;
        p->error = error;
        p = nullptr;
      }
    }
  }

  // Reads one reply and completes the request it answers.
  void ReadReply() {
    if (!reader_.Fill(ReplyHeader::kSize)) {
      Lost(ENODEV);
      return;
    }
    const ReplyHeader h = devsvc::DecodeReplyHeader(reader_.view().first<ReplyHeader::kSize>());
    const std::uint32_t tag = h.tag;
    const std::uint32_t error = h.error;
    const std::uint32_t length = h.outLength;
    reader_.Consume(ReplyHeader::kSize);
    int slot = -1;
    for (int i = 0; i < kMaxPending; ++i) {
      if (pending_[i] != nullptr && pending_[i]->tag == tag) {
        slot = i;
        break;
      }
    }
    // A reply for no request in flight, or with more output than was
    // offered, breaks the connection; nothing is written anywhere.
    if (slot < 0 || length > pending_[slot]->output.size()) {
      Break(EIO);
      return;
    }
    IoRequest& request = *pending_[slot];
    if (!reader_.ReadInto(request.output.data(), length)) {
      Lost(ENODEV);
      return;
    }
    pending_[slot] = nullptr;
    request.bytesReturned = length;
    request.error = error;
    request.state = error == 0 ? IoRequest::State::kDone : IoRequest::State::kFailed;
  }

  const int fd_;
  std::atomic<bool> broken_{false};
  std::atomic<bool> shutByLibrary_{false};  // a shutdown of ours, not the service's
  std::atomic<bool> hungUp_{false};         // a request met the service's end of the connection
  std::uint32_t nextTag_ = 1;
  std::array<IoRequest*, kMaxPending> pending_{};
  devsvc::SocketReader reader_;
};

// The debug log's line for a device file that was not opened: the step and
// the errno behind it, by name, or what the trust check found.
void LogNotOpened(const std::string& path, std::string_view step, int error, std::string_view why = {}) {
  if (!debug_log::On()) return;
  debug_log::Line line("secmodule");
  line << "device file " << path << " not opened: " << step;
  if (error != 0) line << " (" << SystemErrorName(static_cast<std::uint32_t>(error)) << ", " << error << ")";
  if (!why.empty()) line << ": " << why;
  line.Write();
}

}  // namespace

std::unique_ptr<DeviceFile> OpenDeviceFile(std::uint32_t deviceIndex, OsError& error) {
  const std::filesystem::path dir = devsvc::DeviceDirectory();
  const std::string path = (dir / devsvc::DeviceSocketName(deviceIndex)).string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    error = OsError::kInvalid;
    return nullptr;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A directory that someone else can write may hold their socket in place
  // of the device's: nothing is connected, nothing sent.
  struct stat dirStat {};
  if (stat(dir.c_str(), &dirStat) != 0) {
    error = linux_backend::Translate(errno);
    LogNotOpened(path, "the device directory", errno);
    return nullptr;
  }
  if (const auto fault = devsvc::JudgeDirectoryMode(dirStat.st_mode); fault != devsvc::DirectoryFault::kNone) {
    if (debug_log::On()) {
      LogNotOpened(path, "the trust check refused it", 0, devsvc::DescribeDirectoryFault(fault, dir.string()));
    }
    error = OsError::kAccessDenied;
    return nullptr;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = linux_backend::Translate(errno);
    LogNotOpened(path, "socket", errno);
    return nullptr;
  }
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    error = linux_backend::Translate(errno);
    LogNotOpened(path, "connect", errno);
    close(fd);
    return nullptr;
  }
  // The service must run as the directory's owner or as root; anyone else
  // listening there (a group member who bound the name while no service
  // ran) gets the connection closed before a request reaches it.
  devsvc::PeerIdentity peer;
  if (const int err = devsvc::ReadPeerIdentity(fd, peer); err != 0) {
    LogNotOpened(path, "the service's identity", err);
    error = linux_backend::Translate(err);  // EPROTO, a record of another size: kOther
    close(fd);
    return nullptr;
  }
  if (!devsvc::PeerMayServe(peer.uid, dirStat.st_uid)) {
    if (debug_log::On()) {
      LogNotOpened(path, "the trust check refused it", 0,
                   devsvc::DescribePeerFault(devsvc::DeviceSocketName(deviceIndex), peer.uid, dirStat.st_uid));
    }
    error = OsError::kAccessDenied;
    close(fd);
    return nullptr;
  }
  try {
    return std::make_unique<SocketDeviceFile>(fd);
  } catch (...) {
    close(fd);
    error = OsError::kNoMemory;
    return nullptr;
  }
}

}  // namespace sm::platform
