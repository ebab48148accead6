// One open module for the length of one command: the device directory, the
// remove event, the progress bar and Ctrl-C, and the translation of
// StatusCodes into messages and exit codes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "output.h"
#include "secrets.h"

namespace smtool {

struct Globals {
  std::string deviceDir;  // --device-dir; empty: $SECMODULE_DEVICE_DIR, else the library's default
  bool json = false, quiet = false, verbose = false;
  SecretSource pin{"pin", "PIN"};
};

// The device directory the library will use, and where that choice came from.
std::filesystem::path DeviceDirectory(const Globals& g, std::string* source = nullptr);
// Points the library at --device-dir (the library reads the environment).
void ApplyDeviceDirectory(const Globals& g);

// What makes the library refuse the device directory `dir` (its stat in
// `dirStat`) and how to fix it; empty when the library trusts it.
std::string DirectoryTrustProblem(const std::filesystem::path& dir, const struct stat& dirStat);
// What makes the library refuse the service on `fd`, a socket connected to
// trnusb-0 in a directory with stat `dirStat`, and how to fix it; empty when
// the library trusts it.
std::string PeerTrustProblem(int fd, const struct stat& dirStat);

// Ctrl-C: the first one sets a flag that the next transfer chunk turns into
// SM_StopCurrentTask (the command then reports status 28); a second one ends
// the tool at once.
void InstallSignalHandlers();
bool Interrupted();

// What a failed call was carrying, for the message and the exit code.
enum class Carrying { kNothing, kPin, kPassword };

// Whether and how the token went away under a session: pulled out (the
// device service set the removal event), or gone with the service itself
// (its connection ended without a removal: it crashed, was killed or
// stopped).
enum class Gone { kNo, kRemoved, kServiceStopped };

class Session {
 public:
  Session(Globals& g, Output& out);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::uint32_t handle() const { return handle_; }
  int removeEvent() const { return removeEvent_; }
  Output& out() { return out_; }
  Globals& globals() { return g_; }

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
  std::uint32_t handle_ = 0;
  int removeEvent_ = -1;
  Gone gone_ = Gone::kNo;
};

// The message and exit code of a failed call (also used without a session).
ToolError Failure(std::uint16_t status, std::string_view what, Carrying carrying, Gone gone,
                  const std::filesystem::path& deviceDir);
// The message for a token that is gone, beginning with `what`.
std::string GoneMessage(std::string_view what, Gone gone, const std::filesystem::path& deviceDir);

}  // namespace smtool
