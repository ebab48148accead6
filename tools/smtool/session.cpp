/*
 * Opens the module for the length of one command, reports its progress, lets Ctrl-C stop it and
 * turns its status codes into messages and exit codes. The Session constructor sets the device
 * directory, opens the module, then hooks in the remove event and the chunk callback. The signal
 * handler only sets a flag, which OnChunk reads during a transfer and Interrupted() shows to other
 * code. OnChunk has no session pointer, so it shares the global g_progress with the Session
 * methods, and one session at a time may use it. Check() is the way out for failed calls: it ends
 * the bar, finds out whether the token is gone and throws what Failure() builds.
 */
#include "session.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include "devsvc/device_trust.h"
#include "devsvc/wire_format.h"
#include "platform/posix/object_files.h"
#include "secmodule/secmodule.h"
#include "secmodule/secmodule_status.h"

namespace smtool {

namespace {

// Of a type that a signal handler may write. Nothing here sets it back to 0, so one Ctrl-C counts
// for the rest of the process.
volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) {
  if (g_interrupted != 0) {
    // Second Ctrl-C: the user insists.
    signal(SIGINT, SIG_DFL);
    // SIGINT is blocked while its handler runs, so the raised signal stays pending and ends the
    // process by the default action once the handler returns.
    raise(SIGINT);
    return;
  }
  g_interrupted = 1;
}

// The progress bar of the one transfer running in this process. The library
// calls OnChunk on the thread that made the call, before each 2032-byte chunk.
struct Progress {
  // Set between BeginTransfer and EndTransfer; outside of that, OnChunk counts and draws nothing.
  bool active = false;
  bool draw = false;
  // 0 while no session is open, which tells OnChunk that there is nothing to stop.
  std::uint32_t handle = 0;
  std::string label;
  // A total of 0 means the size is unknown, and Draw then shows a byte count without a bar.
  std::uint64_t total = 0, done = 0;
  // -1 matches no real value, so the first call to Draw is never skipped as unchanged.
  int lastPermille = -1;
  std::uint64_t lastDrawnBytes = 0;
  bool chunked = false;  // a chunk went through the pipeline: the bar is worth drawing
};
Progress g_progress;

constexpr std::uint32_t kChunk = 2032;

// Redraws the line in place: "\r" goes back to its start, and the newline is left to EndTransfer.
// `final` skips the throttling so that the last state is shown. The result of the write is dropped
// on purpose, as a lost progress line must not fail the transfer.
void Draw(bool final) {
  Progress& p = g_progress;
  if (!p.draw || !p.chunked) return;
  std::string line;
  if (p.total > 0) {
    // OnChunk counts whole chunks, so `done` can pass the total: with 3000 bytes, two chunks make
    // 4064, which is capped to 3000 here.
    const std::uint64_t done = std::min(p.done, p.total);
    const int permille = static_cast<int>(done * 1000 / p.total);
    // With a known total, the line is redrawn only when it has moved by a tenth of a percent.
    if (!final && permille == p.lastPermille) return;
    p.lastPermille = permille;
    constexpr int kWidth = 30;
    // Halfway, permille is 500: 500 * 30 / 1000 gives 15 "#" and 15 blanks, and the text says 50%.
    const int filled = permille * kWidth / 1000;
    line = fmt::format("\r{} [{}{}] {:3d}% {:.1f}/{:.1f} MB", p.label, std::string(filled, '#'),
                       std::string(kWidth - filled, ' '), permille / 10, done / 1e6, p.total / 1e6);
  } else {
    // Without a total there is no permille to compare, so the line is redrawn after 64 chunks, or
    // 130048 bytes.
    if (!final && p.done - p.lastDrawnBytes < 64 * kChunk) return;
    p.lastDrawnBytes = p.done;
    line = fmt::format("\r{} {:.1f} MB", p.label, p.done / 1e6);
  }
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// The stop request comes before the `active` test so that Ctrl-C also works for calls made without
// BeginTransfer. The chunk is counted before it is processed, so `done` runs ahead until
// TransferDone sets the real figure.
void SM_CALL OnChunk(std::uint32_t) {
  Progress& p = g_progress;
  if (g_interrupted != 0 && p.handle != 0) SM_StopCurrentTask(p.handle);
  if (!p.active) return;
  p.chunked = true;
  p.done += kChunk;
  Draw(false);
}

bool IsLibraryCode(std::uint16_t status) { return SM_StatusName(status) != nullptr; }

// Library codes are shown in decimal, as in "status 28", and the token's status words as four hex
// digits, as in "status 0x8369".
std::string StatusText(std::uint16_t status) {
  if (IsLibraryCode(status)) return fmt::format("status {}, {}", status, StatusName(status));
  return fmt::format("status 0x{:04x}, {}", status, StatusName(status));
}

// Why opening failed, told from the socket itself.
std::string NoTokenMessage(const std::filesystem::path& dir) {
  // The checks go from the outside in: directory, its mode, socket file, connection, peer. Each
  // relies on the ones before it, and the first that fails gives the message.
  const std::filesystem::path socketPath = dir / "trnusb-0";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return fmt::format("no token found in {} (the directory does not exist): start the soft token or set "
                       "SECMODULE_DEVICE_DIR",
                       dir.string());
  }
  if (std::string problem = DirectoryTrustProblem(dir, st); !problem.empty()) {
    return "the library refuses the token: " + problem;
  }
  // `st` is reused for the socket below, but the peer check still needs the owner of the
  // directory.
  const struct stat dirStat = st;
  if (::stat(socketPath.c_str(), &st) != 0) {
    if (errno == EACCES) {
      return fmt::format("cannot reach the token in {}: permission denied (check the directory's owner and mode)",
                         dir.string());
    }
    return fmt::format("no token found in {} (nothing listens on trnusb-0): start the soft token or set "
                       "SECMODULE_DEVICE_DIR",
                       dir.string());
  }
  if (!S_ISSOCK(st.st_mode)) {
    return fmt::format("no token found in {}: trnusb-0 is not a socket", dir.string());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `addr` starts zeroed and its last byte is not written, so the path stays NUL-terminated.
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  const int rc = fd < 0 ? -1 : ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Saved at once, because the peer check and close() may change errno before the message is
  // built.
  const int error = errno;
  const std::string peerProblem = rc == 0 ? PeerTrustProblem(fd, dirStat) : std::string();
  if (fd >= 0) ::close(fd);
  if (!peerProblem.empty()) return "the library refuses the token: " + peerProblem;
  // Directory, socket and peer have all passed by now, so the cause must lie in a later step of
  // opening.
  if (rc == 0) {
    return fmt::format("the device service in {} answers but the module could not be opened (the removal "
                       "notice or a system object failed): check the directory is writable",
                       dir.string());
  }
  if (error == EACCES) {
    return fmt::format("cannot reach the token in {}: permission denied on trnusb-0", dir.string());
  }
  return fmt::format("no token found in {} (nothing listens on trnusb-0: {}): start the soft token or set "
                     "SECMODULE_DEVICE_DIR",
                     dir.string(), std::strerror(error));
}

}  // namespace

// Only the mode bits are judged here. The directory's owner matters in PeerTrustProblem, where it
// is compared with the user the service runs as.
std::string DirectoryTrustProblem(const std::filesystem::path& dir, const struct stat& dirStat) {
  return sm::devsvc::DescribeDirectoryFault(sm::devsvc::JudgeDirectoryMode(dirStat.st_mode), dir.string());
}

std::string PeerTrustProblem(int fd, const struct stat& dirStat) {
  // The kernel supplies these credentials, so the service cannot choose the uid that is compared
  // with the directory's owner.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
    return fmt::format("the service on trnusb-0 cannot be identified: {}", std::strerror(errno));
  }
  if (sm::devsvc::PeerMayServe(peer.uid, dirStat.st_uid)) return {};
  return sm::devsvc::DescribePeerFault("trnusb-0", peer.uid, dirStat.st_uid);
}

bool Interrupted() { return g_interrupted != 0; }

void InstallSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a read from the terminal or a pipe returns EINTR
  sigaction(SIGINT, &sa, nullptr);
  // Writing to a pipe whose reader has gone then fails with EPIPE, which can be reported, instead
  // of killing the tool.
  signal(SIGPIPE, SIG_IGN);
}

// The option wins over the environment, and a variable that is set but empty counts as unset.
// `source` may be null when the caller does not need the origin.
std::filesystem::path DeviceDirectory(const Globals& g, std::string* source) {
  if (!g.deviceDir.empty()) {
    if (source) *source = "--device-dir";
    return g.deviceDir;
  }
  const char* env = std::getenv("SECMODULE_DEVICE_DIR");
  if (env != nullptr && *env != '\0') {
    if (source) *source = "SECMODULE_DEVICE_DIR";
    return env;
  }
  if (source) *source = "default";
  return "/run/secmodule";
}

// Has to run before SM_OpenSecModule. The last argument makes the option replace a value already
// in the environment.
void ApplyDeviceDirectory(const Globals& g) {
  if (!g.deviceDir.empty()) setenv("SECMODULE_DEVICE_DIR", g.deviceDir.c_str(), 1);
}

std::string GoneMessage(std::string_view what, Gone gone, const std::filesystem::path& deviceDir) {
  if (gone == Gone::kServiceStopped) {
    return fmt::format("{}: the token is gone: the device service in {} stopped (start it again, then retry)", what,
                       deviceDir.string());
  }
  return fmt::format("{}: the token was removed", what);
}

ToolError Failure(std::uint16_t status, std::string_view what, Carrying carrying, Gone gone,
                  const std::filesystem::path& deviceDir) {
  const std::string code = StatusText(status);
  // A vanished token can show up as any of these three codes, so the known cause replaces their
  // usual text and gives exit 3. Other codes, such as a wrong PIN, keep their own meaning even if
  // the token has gone since.
  if (gone != Gone::kNo && (status == SM_E_NOT_OPEN || status == SM_E_EXCHANGE || status == SM_E_RESPONSE_LENGTH)) {
    return ToolError(Exit::kNoToken, fmt::format("{} ({})", GoneMessage(what, gone, deviceDir), code), status);
  }
  switch (status) {
    // The same code covers both secrets, so `carrying` decides the wording. With kNothing it falls
    // through to the general message and exit 1.
    case SM_E_PASSWORD:
      if (carrying == Carrying::kPin) return ToolError(Exit::kWrongPin, fmt::format("{}: wrong PIN ({})", what, code), status);
      if (carrying == Carrying::kPassword) {
        return ToolError(Exit::kWrongPin, fmt::format("{}: wrong secure-memory password ({})", what, code), status);
      }
      break;
    case 0x8369:
      return ToolError(Exit::kLocked,
                       fmt::format("{}: the {} is locked after too many wrong tries ({}); the token must be provisioned "
                                   "anew",
                                   what, carrying == Carrying::kPassword ? "secure-memory password" : "PIN", code),
                       status);
    case 0x8269:
      return ToolError(Exit::kFailure,
                       fmt::format("{}: the token wants a login first ({}): give the PIN with --pin-file, --pin-fd or "
                                   "--pin-env",
                                   what, code),
                       status);
    // This is how a stop requested by OnChunk comes back. It exits with 1; 130 is kept for Ctrl-C
    // while a secret is being read.
    case SM_E_STOPPED:
      return ToolError(Exit::kFailure, fmt::format("{}: stopped by Ctrl-C ({})", what, code), status);
    // Reached only when `gone` is kNo, as the test above the switch takes the other cases.
    case SM_E_EXCHANGE:
      return ToolError(Exit::kNoToken,
                       fmt::format("{}: the exchange with the device failed ({}): check that the token is present and "
                                   "the device service in {} is running (smtool diag)",
                                   what, code, deviceDir.string()),
                       status);
    case SM_E_RESPONSE_LENGTH:
      // A removal during a transfer shows as this too, when the failed
      // request is seen before the removal notice arrives.
      return ToolError(Exit::kFailure,
                       fmt::format("{}: {} ({}): if the token was pulled out, insert it and try again; else check the "
                                   "device service in {} (smtool diag)",
                                   what, StatusMessage(status), code, deviceDir.string()),
                       status);
    case SM_E_VERIFY:
      return ToolError(Exit::kNotVerified, fmt::format("{}: does not verify ({})", what, code), status);
    case SM_E_NOT_OPEN:
      return ToolError(Exit::kFailure,
                       fmt::format("{}: the module is not open or the operation is not available ({})", what, code),
                       status);
    default:
      break;
  }
  return ToolError(Exit::kFailure, fmt::format("{}: {} ({})", what, StatusMessage(status), code), status);
}

Session::Session(Globals& g, Output& out) : g_(g), out_(out) {
  // Comes first because the library takes its directory from the environment when it opens.
  ApplyDeviceDirectory(g);
  const std::filesystem::path dir = DeviceDirectory(g);
  const std::uint16_t status = SM_OpenSecModule(&handle_, 0, 0);
  // Only this code leads to a probe of the directory and socket; other failures already say what
  // went wrong.
  if (status == SM_E_OPEN_FAILED) throw ToolError(Exit::kNoToken, NoTokenMessage(dir), status);
  if (status != SM_OK) {
    handle_ = 0;
    throw Failure(status, fmt::format("opening the token in {}", dir.string()), Carrying::kNothing, Gone::kNo, dir);
  }
  // Removed() polls this event but does not read it, so once signalled it stays signalled.
  removeEvent_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The destructor does not run when a constructor throws, so the open module is closed here.
  if (removeEvent_ < 0) {
    SM_CloseSecModule(handle_);
    throw ToolError(Exit::kFailure, fmt::format("cannot make the remove event: {}", std::strerror(errno)));
  }
  SM_SetRemoveEvent(handle_, static_cast<std::uint32_t>(removeEvent_));
  SM_SetProcessMsg(handle_, OnChunk, 0);
  g_progress.handle = handle_;
}

// The order matters: the bar's line is finished, OnChunk loses the handle before it becomes
// invalid, and the module is closed before the event descriptor it was given.
Session::~Session() {
  EndTransfer();
  g_progress.handle = 0;
  SM_CloseSecModule(handle_);
  if (removeEvent_ >= 0) ::close(removeEvent_);
}

bool Session::Removed() {
  // The answer is kept once found, so later calls neither poll nor look at the removal event
  // again.
  if (gone_ != Gone::kNo) return true;
  // A timeout of 0 makes this a query that does not wait.
  pollfd p{removeEvent_, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) return false;
  // A service that removes the token sets the removal event before it ends
  // the connections; one that went away without a removal left it as it
  // was. This module holds the event, so its state is still there to read.
  gone_ = sm::platform::posix::NamedEventIsSet(DeviceDirectory(g_), sm::devsvc::kRemovalEventName)
              ? Gone::kRemoved
              : Gone::kServiceStopped;
  return true;
}

// EndTransfer comes first so that the error starts on a line of its own. Removed() is called for
// its effect on gone_, which Failure needs to tell a lost token from an ordinary error.
void Session::Check(std::uint16_t status, std::string_view what, Carrying carrying) {
  if (status == SM_OK) return;
  EndTransfer();
  Removed();
  throw Failure(status, what, carrying, gone_, DeviceDirectory(g_));
}

// Passing kPin is what turns a password error into "wrong PIN" and exit 4.
void Session::Login() {
  Secret pin = ReadSecret(g_.pin);
  Check(SM_Login(handle_, pin.c_str()), "login", Carrying::kPin);
}

// Resets what the last transfer left behind, except the handle, which lives as long as the
// session.
void Session::BeginTransfer(std::string label, std::uint64_t total) {
  g_progress.active = true;
  g_progress.draw = !g_.json && !g_.quiet && isatty(STDERR_FILENO);
  g_progress.label = std::move(label);
  g_progress.total = total;
  g_progress.done = 0;
  g_progress.lastPermille = -1;
  g_progress.lastDrawnBytes = 0;
  g_progress.chunked = false;
}

// `bytes` is the count so far, not an increment, and it replaces OnChunk's estimate.
void Session::TransferDone(std::uint64_t bytes) {
  g_progress.done = bytes;
  Draw(false);
}

// May be called more than once: Check and the destructor call it too, and without an active
// transfer it does nothing. The newline is written only if a bar was drawn.
void Session::EndTransfer() {
  if (!g_progress.active) return;
  if (g_progress.draw && g_progress.chunked) {
    Draw(true);
    (void)!::write(STDERR_FILENO, "\n", 1);
  }
  g_progress.active = false;
}

}  // namespace smtool
