// Where the library finds the token, in smtool's words: on POSIX a device
// service in a device directory (device_posix.cpp: --device-dir,
// $SECMODULE_DEVICE_DIR, the socket and the rules the library trusts it
// by), on Windows the token's driver behind \\.\trnusb-0
// (device_win32.cpp). The rest of smtool names the place and explains a
// missing token only through these functions.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace smtool {

struct Globals;
class Output;
enum class Exit : int;

// Adds the options that choose the device (--device-dir on POSIX).
void AddDeviceOptions(CLI::App& app, Globals& g);
// Points the library at the chosen device before a module opens.
void PointLibraryAtDevice(const Globals& g);
// The place, for messages: the device directory, or the device path.
std::string DeviceName(const Globals& g);
// What serves the token there, for messages ("the device service in DIR").
std::string DeviceServer(const Globals& g);
// Why SM_OpenSecModule found no token, told from the place itself, with
// what to do about it.
std::string NoTokenMessage(const Globals& g);
// The place among the results of `info`.
void ReportDevice(Output& out, const Globals& g);
// The `diag` command: each step from the place to an open module, and what
// fails on the way. Exit::kNoToken when the token is not reachable.
Exit Diagnose(Globals& g, Output& out);

// Whether a removal that a module has just been told of was the token pulled
// out, rather than the device going away with what serves it. On POSIX a
// device service sets the removal event before it ends its connections when
// it removes the token; one that crashed, was killed or stopped leaves the
// event as it was (the session's own module holds it, so its state is still
// there to read). On Windows the driver signals every removal.
bool TokenWasPulled(const Globals& g);

// The last step of `diag` on every system (cmd_info.cpp): opens and closes a
// module and reports the library and firmware versions, or why it would
// not open. False when it would not.
bool ReportModule(Output& out);

}  // namespace smtool
