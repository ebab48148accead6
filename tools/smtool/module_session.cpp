/*
 * Wraps one library handle in an object that opens it, connects the removal event and the chunk
 * callback, and closes it again. Library statuses go through Check, which works out whether the
 * token has gone and throws a ToolError carrying the message and exit code. The progress bar lives
 * in a process-wide record shared by the session and the callback: BeginTransfer resets it,
 * OnChunk and TransferDone advance it, and EndTransfer closes it. Because of that record, only one
 * session with one transfer can be followed at a time.
 */
#include "module_session.h"

#include <cstdio>

#include <fmt/core.h>

#include "base/chunk_size.h"
#include "device.h"
#include "secmodule/secmodule.h"
#include "secmodule/secmodule_status.h"

namespace smtool {

namespace {

// The progress bar of the one transfer running in this process. The library
// calls OnChunk on the thread that made the call, before each 2032-byte chunk.
struct Progress {
  bool active = false;
  bool draw = false;
  // 0 means that no session is open, and OnChunk then stops nothing.
  std::uint32_t handle = 0;
  std::string label;
  std::uint64_t total = 0, done = 0;
  // -1 matches no real value, so a bar at 0 permille is still drawn the first time.
  int lastPermille = -1;
  std::uint64_t lastDrawnBytes = 0;
  bool chunked = false;  // a chunk went through the pipeline: the bar is worth drawing
};
Progress g_progress;

void Draw(bool final) {
  Progress& p = g_progress;
  if (!p.draw || !p.chunked) return;
  std::string line;
  if (p.total > 0) {
    // OnChunk counts a whole chunk even when the last one is shorter, so the count can run past
    // the total; without the limit the bar would be filled beyond its width.
    const std::uint64_t done = std::min(p.done, p.total);
    // Multiplying first keeps the fraction that integer division would drop. 1016000 of 2032000
    // bytes gives 500 permille, which is 15 of the 30 marks and 50%.
    const int permille = static_cast<int>(done * 1000 / p.total);
    // Redraws only when the permille changes, so a long transfer writes about a thousand lines at
    // most, not one per chunk.
    if (!final && permille == p.lastPermille) return;
    p.lastPermille = permille;
    constexpr int kWidth = 30;
    const int filled = permille * kWidth / 1000;
    line = fmt::format("\r{} [{}{}] {:3d}% {:.1f}/{:.1f} MB", p.label, std::string(filled, '#'),
                       std::string(kWidth - filled, ' '), permille / 10, done / 1e6, p.total / 1e6);
  } else {
    // Without a total there is no permille to compare, so the count is redrawn after every 64
    // chunks, which is 130048 bytes at 2032 bytes each.
    if (!final && p.done - p.lastDrawnBytes < 64 * sm::kChunkSize) return;
    p.lastDrawnBytes = p.done;
    line = fmt::format("\r{} {:.1f} MB", p.label, p.done / 1e6);
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SM_CALL OnChunk(std::uint32_t) {
  Progress& p = g_progress;
  // Comes before the test for an active transfer, so Ctrl-C also stops a chunked call that shows
  // no progress. The stopped call then returns its own status, which Check reports.
  if (Interrupted() && p.handle != 0) SM_StopCurrentTask(p.handle);
  if (!p.active) return;
  p.chunked = true;
  p.done += sm::kChunkSize;
  Draw(false);
}

bool IsLibraryCode(std::uint16_t status) { return SM_IsLibraryStatus(status) != 0; }

// Library codes are shown in decimal and the token's words in hex. StatusName prints a word's low
// byte first, so 0x846a reads "status 0x846a, SW_6A84".
std::string StatusText(std::uint16_t status) {
  if (IsLibraryCode(status)) return fmt::format("status {}, {}", status, StatusName(status));
  return fmt::format("status 0x{:04x}, {}", status, StatusName(status));
}

}  // namespace

// Meant for a token known to be gone: any value other than kServerStopped, kNo included, is worded
// as a removal.
std::string GoneMessage(std::string_view what, Gone gone, std::string_view server) {
  if (gone == Gone::kServerStopped) {
    return fmt::format("{}: the token is gone: {} stopped (start it again, then retry)", what, server);
  }
  return fmt::format("{}: the token was removed", what);
}

ToolError Failure(std::uint16_t status, std::string_view what, Carrying carrying, Gone gone,
                  std::string_view server) {
  const std::string code = StatusText(status);
  // Once the module has been told of the removal, the removal is the cause,
  // whatever the call that it cut returned.
  if (gone != Gone::kNo) {
    return ToolError(Exit::kNoToken, fmt::format("{} ({})", GoneMessage(what, gone, server), code), status);
  }
  switch (status) {
    case SM_E_PASSWORD:
      if (carrying == Carrying::kPin) return ToolError(Exit::kWrongPin, fmt::format("{}: wrong PIN ({})", what, code), status);
      if (carrying == Carrying::kPassword) {
        return ToolError(Exit::kWrongPin, fmt::format("{}: wrong secure-memory password ({})", what, code), status);
      }
      // A wrong-secret status from a call that carried neither secret gets the general message and
      // kFailure, since nothing tells which secret was meant.
      break;
    // Unless the call carried the secure-memory password, the message names the PIN, even when
    // `carrying` is kNothing.
    case SM_SW_BLOCKED:
      return ToolError(Exit::kLocked,
                       fmt::format("{}: the {} is locked after too many wrong tries ({}); the token must be provisioned "
                                   "anew",
                                   what, carrying == Carrying::kPassword ? "secure-memory password" : "PIN", code),
                       status);
    case SM_SW_SECURITY_NOT_SATISFIED:
      return ToolError(Exit::kFailure,
                       fmt::format("{}: the token wants a login first ({}): give the PIN with --pin-file, --pin-fd or "
                                   "--pin-env",
                                   what, code),
                       status);
    case SM_E_STOPPED:
      return ToolError(Exit::kFailure, fmt::format("{}: stopped by Ctrl-C ({})", what, code), status);
    case SM_E_EXCHANGE:
      return ToolError(Exit::kNoToken,
                       fmt::format("{}: the exchange with the device failed ({}): check that the token is present and "
                                   "{} is running (smtool diag)",
                                   what, code, server),
                       status);
    case SM_E_RESPONSE_LENGTH:
      // A removal shows as this too when its notice has not come within
      // Session::Check's wait.
      return ToolError(Exit::kFailure,
                       fmt::format("{}: {} ({}): if the token was pulled out, insert it and try again; else check "
                                   "{} (smtool diag)",
                                   what, StatusMessage(status), code, server),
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

// The library is pointed at the device before the open call. A constructor that throws gets no
// destructor call, so each failure after the open has to close the handle here.
ModuleSession::ModuleSession(Globals& g, Output& out) : g_(g), out_(out) {
  PointLibraryAtDevice(g);
  const std::uint16_t status = SM_OpenSecModule(&handle_, 0, 0);
  if (status == SM_E_OPEN_FAILED) throw ToolError(Exit::kNoToken, NoTokenMessage(g), status);
  if (status != SM_OK) {
    handle_ = 0;
    throw Failure(status, fmt::format("opening the token in {}", DeviceName(g)), Carrying::kNothing, Gone::kNo,
                  DeviceServer(g));
  }
  try {
    removeEvent_ = std::make_unique<RemoveEvent>();
  } catch (...) {
    // The destructor will not run for this half-built session, so the channel would stay open
    // without this call.
    SM_CloseSecModule(handle_);
    throw;
  }
  SM_SetRemoveEvent(handle_, removeEvent_->value());
  SM_SetProcessMsg(handle_, OnChunk, 0);
  g_progress.handle = handle_;
}

// The callback's handle is cleared before the close, so OnChunk cannot ask to stop a closed
// module. removeEvent_ is a member and is destroyed after this body, so the event outlives the
// module that signals it.
ModuleSession::~ModuleSession() {
  EndTransfer();
  g_progress.handle = 0;
  SM_CloseSecModule(handle_);
}

// The first answer is kept: once gone_ is set, neither the event nor TokenWasPulled is asked
// again, and later messages give the same cause.
bool ModuleSession::Removed() {
  if (gone_ == Gone::kNo && removeEvent_->Signalled()) {
    gone_ = TokenWasPulled(g_) ? Gone::kRemoved : Gone::kServerStopped;
  }
  return gone_ != Gone::kNo;
}

void ModuleSession::Check(std::uint16_t status, std::string_view what, Carrying carrying) {
  if (status == SM_OK) return;
  // Ends the progress line first, so that the error message starts on a line of its own.
  EndTransfer();
  // The module's removal watcher signals the remove event a moment after
  // the connection ends, and a call in flight may fail first: for the
  // failures a cut connection gives, the notice gets that moment.
  if (!Removed() && (status == SM_E_NOT_OPEN || status == SM_E_EXCHANGE || status == SM_E_RESPONSE_LENGTH) &&
      removeEvent_->SignalledWithin(kRemovalNoticeWaitMs)) {
    // Called for its effect: it records in gone_ how the token went, which Failure uses next.
    Removed();
  }
  const ToolError error = Failure(status, what, carrying, gone_, DeviceServer(g_));
  // The count needs another call to the module, so it is asked for only while the token is there
  // and a secret was really refused. The new error keeps the exit code and status and only
  // lengthens the text.
  if (gone_ == Gone::kNo && status == SM_E_PASSWORD && carrying != Carrying::kNothing) {
    throw ToolError(error.exit(), error.what() + TriesLeft(carrying), error.status());
  }
  throw error;
}

std::string ModuleSession::TriesLeft(Carrying carrying) {
  // The module status counts the tries left: the PIN's in bits 8 to 11,
  // the secure-memory password's in bits 12 to 15.
  std::uint32_t status = 0;
  // A failed query gives an empty text, so the wrong-PIN error is still reported, only without the
  // count.
  if (SM_GetSecModuleStatus(handle_, &status) != SM_OK) return {};
  const bool pin = carrying == Carrying::kPin;
  // With a status of 0x3200 the PIN has 2 tries left and the secure-memory password 3.
  const unsigned tries = (status >> (pin ? 8 : 12)) & 15u;
  const char* secret = pin ? "PIN" : "secure-memory password";
  if (tries == 0) return fmt::format("; no tries left: the {} is now locked", secret);
  if (tries == 1) {
    return fmt::format("; 1 try left: the next wrong {} locks the {}", secret, pin ? "token" : "secure memory");
  }
  return fmt::format("; {} tries left before the {} locks", tries, secret);
}

// Asks the PIN source anew at each call. Passing kPin lets Check report a refusal as a wrong PIN,
// with the tries left.
void ModuleSession::Login() {
  SecretText pin = ReadSecret(g_.pin);
  Check(SM_Login(handle_, pin.c_str()), "login", Carrying::kPin);
}

// Resets the whole record, so nothing of an earlier transfer shows. The bar appears only after the
// first chunk, and a transfer that never reaches the callback prints nothing.
void ModuleSession::BeginTransfer(std::string label, std::uint64_t total) {
  g_progress.active = true;
  g_progress.draw = !g_.json && !g_.quiet && IsTerminal(2);
  g_progress.label = std::move(label);
  g_progress.total = total;
  g_progress.done = 0;
  g_progress.lastPermille = -1;
  g_progress.lastDrawnBytes = 0;
  g_progress.chunked = false;
}

void ModuleSession::TransferDone(std::uint64_t bytes) {
  g_progress.done = bytes;
  Draw(false);
}

// May be called again at no cost: FeedStream, Check and the destructor all call it, and only the
// first call after BeginTransfer acts.
void ModuleSession::EndTransfer() {
  if (!g_progress.active) return;
  if (g_progress.draw && g_progress.chunked) {
    // The final draw ignores the redraw limits, so the line left on the screen shows the last
    // count.
    Draw(true);
    std::fputs("\n", stderr);
  }
  g_progress.active = false;
}

}  // namespace smtool
