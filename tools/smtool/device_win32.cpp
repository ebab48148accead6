// The device of device.h on Windows: the token's driver, whose device the
// library opens as \\.\trnusb-0 (device index 0). There is nothing to
// choose: the library reads no environment or registry on Windows.
#include <windows.h>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "console.h"
#include "device.h"
#include "output.h"
#include "module_session.h"

namespace smtool {

namespace {

// Probes the driver's device by opening and closing it, and turns the Windows error code into
// either a one-message explanation or the stepwise report of `diag`. Both share TryOpenDevice for
// the probe and NoSuchDevice to tell an absent device from other failures. The path is fixed, so
// the functions ignore the Globals they are given. No result is kept between calls: each probe
// sees the device as it is at that moment.
constexpr const char* kDevicePath = "\\\\.\\trnusb-0";

// Opens the device as the library does and closes it again: 0, or the
// error that the open gave.
DWORD TryOpenDevice() {
  const HANDLE h = CreateFileA(kDevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  // The code is read straight after the failed open, before another API call can overwrite it.
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  CloseHandle(h);
  return 0;
}

// ERROR_ACCESS_DENIED is left out, so a refused open does not lead to advice about plugging in or
// installing.
bool NoSuchDevice(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_NOT_READY ||
         error == ERROR_DEV_NOT_EXIST || error == ERROR_BAD_UNIT;
}

}  // namespace

void AddDeviceOptions(CLI::App&, Globals&) {}

void PointLibraryAtDevice(const Globals&) {}

std::string DeviceName(const Globals&) { return kDevicePath; }

std::string DeviceServer(const Globals&) { return fmt::format("the token's driver ({})", kDevicePath); }

bool TokenWasPulled(const Globals&) { return true; }

void ReportDevice(Output& out, const Globals&) { out.Field("device", kDevicePath, "device"); }

std::string NoTokenMessage(const Globals&) {
  const DWORD error = TryOpenDevice();
  // The probe succeeding places the fault after the open, in a step that TryOpenDevice does not
  // repeat.
  if (error == 0) {
    return fmt::format("no token found behind {}: the device opens but the token does not answer (the open request "
                       "or the removal registration failed): plug the token in, or see smtool diag",
                       kDevicePath);
  }
  if (error == ERROR_ACCESS_DENIED) {
    return fmt::format("cannot reach the token: access to {} is denied", kDevicePath);
  }
  if (NoSuchDevice(error)) {
    return fmt::format("no token found ({}: {}): plug the token in, and check that its driver is installed and "
                       "started",
                       kDevicePath, ErrorText(error));
  }
  // Other codes, such as ERROR_SHARING_VIOLATION, get the system's text without advice.
  return fmt::format("no token found ({}: {})", kDevicePath, ErrorText(error));
}

Exit Diagnose(Globals&, Output& out) {
  bool ok = true;
  out.Field("device.path", kDevicePath, "device");
  const DWORD error = TryOpenDevice();
  std::string text = "opened and closed";
  if (error != 0) {
    ok = false;
    text = fmt::format("cannot be opened: {}{}", ErrorText(error),
                       NoSuchDevice(error) ? " (no token, or its driver is not installed or not started)" : "");
  }
  out.Field("device.reachable", error == 0, "driver", text);
  if (error != 0) out.Field("device.error", static_cast<std::uint32_t>(error), "error");
  // The module is tried only after a successful probe; if it fails, the exit is kNoToken although
  // device.reachable was reported true.
  if (ok && !ReportModule(out)) ok = false;
  out.Primary("ok", ok, "result", ok ? "the token is reachable" : "the token is NOT reachable (see above)");
  return ok ? Exit::kOk : Exit::kNoToken;
}

}  // namespace smtool
