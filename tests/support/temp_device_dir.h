// A private device directory for one test.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace sm::test {

// Creates a fresh private directory (support/private_dir.h: mode 0700,
// under $TMPDIR, else /tmp), unique to this object, and points
// SECMODULE_DEVICE_DIR at it for the whole process. The destructor puts back the variable's previous value
// (or unsets it when it had none) and removes the directory with everything
// in it. Neither copyable nor movable: the environment change is tied to
// this object's lifetime.
//
// The environment is process-wide: keep at most one TempDeviceDir alive per
// test, and do not create or destroy one while other threads read the
// environment. Throws std::system_error when the directory cannot be made.
//
// On Windows the library reads no device directory: there the object makes
// nothing and path() is empty (temp_device_dir_win32.cpp).
class TempDeviceDir {
 public:
  TempDeviceDir();
  ~TempDeviceDir();
  TempDeviceDir(const TempDeviceDir&) = delete;
  TempDeviceDir& operator=(const TempDeviceDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> previous_;
};

}  // namespace sm::test
