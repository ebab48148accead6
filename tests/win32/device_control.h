// The Win32 tests' own connection to the test driver, through which they
// choose the scripted peer's script and pull the token (device_script.h).
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "device_script.h"

namespace sm::wintest {

using Bytes = std::vector<std::uint8_t>;

// The test's own connection to the device, for the peer's script requests.
class Control {
 public:
  Control()
      : device_(CreateFileA("\\\\.\\trnusb-0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr)),
        done_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~Control() {
    if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
    if (done_ != nullptr) CloseHandle(done_);
  }
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  bool open() const { return device_ != INVALID_HANDLE_VALUE && done_ != nullptr; }

  // One request waited for to its end: the Win32 error (0 on success) and
  // the output.
  std::pair<DWORD, Bytes> Ask(std::uint32_t code, const Bytes& input, DWORD room) {
    Bytes output(room);
    OVERLAPPED overlapped{};
    overlapped.hEvent = done_;
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(device_, code, const_cast<std::uint8_t*>(input.data()), static_cast<DWORD>(input.size()),
                              output.data(), room, &returned, &overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(device_, &overlapped, &returned, TRUE);
    const DWORD error = ok ? 0 : GetLastError();
    output.resize(ok ? returned : 0);
    return {error, output};
  }

 private:
  HANDLE device_;
  HANDLE done_;
};

// Chooses the peer's script; the log starts afresh and a removed token is
// back.
inline void Select(const std::string& name) {
  Control control;
  ASSERT_TRUE(control.open()) << "the test driver is not running: error " << GetLastError();
  ASSERT_EQ(control.Ask(kCodeSelectScript, Bytes(name.begin(), name.end()), 0).first, 0u) << name;
}

// Pulls the token out and puts it back (kCodeRemoveToken). The request
// itself is answered with the removal: true when it went out and failed so.
inline bool RemoveToken() {
  Control control;
  if (!control.open()) {
    ADD_FAILURE() << "the test driver is not running: error " << GetLastError();
    return false;
  }
  const DWORD error = control.Ask(kCodeRemoveToken, {}, 0).first;
  EXPECT_NE(error, 0u) << "a removed token answers nothing";
  return error != 0;
}

}  // namespace sm::wintest
