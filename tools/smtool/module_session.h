// One open module for the length of one command: the device directory, the
// remove event, the progress bar and Ctrl-C, and the translation of
// StatusCodes into messages and exit codes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "console.h"
#include "output.h"
#include "secrets.h"

namespace smtool {

struct Globals {
  std::string deviceDir;  // --device-dir (POSIX); empty: $SECMODULE_DEVICE_DIR, else the library's default
  bool json = false, quiet = false, verbose = false;
  SecretSource pin{"pin", "PIN"};
};

// What a failed call was carrying, for the message and the exit code.
enum class Carrying { kNothing, kPin, kPassword };

// Whether and how the token went away under a session: pulled out (the
// driver or device service signalled a removal), or gone with what serves it
// (a device service whose connection ended without a removal: it crashed,
// was killed or stopped).
enum class Gone { kNo, kRemoved, kServerStopped };

class ModuleSession {
 public:
  ModuleSession(Globals& g, Output& out);
  ~ModuleSession();
  ModuleSession(const ModuleSession&) = delete;
  ModuleSession& operator=(const ModuleSession&) = delete;

  std::uint32_t handle() const { return handle_; }
  const RemoveEvent& removeEvent() const { return *removeEvent_; }
  Output& out() { return out_; }

  // Throws a ToolError that says what failed when `status` is not 0.
  void Check(std::uint16_t status, std::string_view what, Carrying carrying = Carrying::kNothing);
  // Logs in on this session's channel with the PIN from --pin-* or the terminal.
  void Login();
  // True once the token's removal has been signalled to this module.
  bool Removed();
  // How it went, once Removed() is true.
  Gone gone() const { return gone_; }

  // Progress over a transfer of `total` bytes (0: unknown): drawn on stderr
  // when it is a terminal and neither --json nor -q is given.
  void BeginTransfer(std::string label, std::uint64_t total);
  void TransferDone(std::uint64_t bytes);  // bytes completed so far
  void EndTransfer();

 private:
  Globals& g_;
  Output& out_;
  // How long a failure that a cut connection gives waits for the removal
  // notice that explains it.
  static constexpr int kRemovalNoticeWaitMs = 500;

  // "; N tries left ..." after a wrong PIN or password, from the module
  // status; empty when the status cannot be read.
  std::string TriesLeft(Carrying carrying);

  std::uint32_t handle_ = 0;
  std::unique_ptr<RemoveEvent> removeEvent_;
  Gone gone_ = Gone::kNo;
};

// The message and exit code of a failed call (also used without a session);
// `server` names what serves the token (DeviceServer).
ToolError Failure(std::uint16_t status, std::string_view what, Carrying carrying, Gone gone,
                  std::string_view server);
// The message for a token that is gone, beginning with `what`.
std::string GoneMessage(std::string_view what, Gone gone, std::string_view server);

}  // namespace smtool
