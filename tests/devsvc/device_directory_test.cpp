/*
 * Checks how the place and names of the device files are derived: the directory from an
 * environment variable, socket names from a device index, and object files from object names. The
 * directory is looked up on each call, so a test can change the variable and see the effect at
 * once. The environment belongs to the whole process, which is why the change is undone when the
 * scope ends.
 */
#include "devsvc/device_directory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace sm::devsvc {
namespace {

// Sets SECMODULE_DEVICE_DIR for the scope of a test and puts back what was
// there before.
class DeviceDirVariable {
 public:
  explicit DeviceDirVariable(const char* value) {
    // Copied into a string because the pointer from getenv may not survive the setenv or unsetenv
    // that follows.
    if (const char* old = getenv("SECMODULE_DEVICE_DIR"); old != nullptr) previous_ = old;
    if (value != nullptr) {
      setenv("SECMODULE_DEVICE_DIR", value, 1);
    } else {
      unsetenv("SECMODULE_DEVICE_DIR");
    }
  }
  ~DeviceDirVariable() {
    // An empty optional means the variable was unset, which differs from set to an empty string,
    // so both states are restored exactly.
    if (previous_) {
      setenv("SECMODULE_DEVICE_DIR", previous_->c_str(), 1);
    } else {
      unsetenv("SECMODULE_DEVICE_DIR");
    }
  }

 private:
  std::optional<std::string> previous_;
};

TEST(DeviceDirectory, TheVariableWhenSetAndNotEmptyElseRunSecmodule) {
  const struct {
    const char* value;  // nullptr: unset
    const char* dir;
    bool fromEnvironment;
  } kCases[] = {
      {nullptr, "/run/secmodule", false},
      {"", "/run/secmodule", false},
      {"/tmp/sm-dev", "/tmp/sm-dev", true},
      {"relative/dir", "relative/dir", true},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.value != nullptr ? k.value : "(unset)");
    const DeviceDirVariable variable(k.value);
    // Starts as the opposite of the expected value, so a call that never writes the flag fails.
    bool fromEnvironment = !k.fromEnvironment;
    EXPECT_EQ(DeviceDirectory(&fromEnvironment), std::filesystem::path(k.dir));
    EXPECT_EQ(fromEnvironment, k.fromEnvironment);
    EXPECT_EQ(DeviceDirectory(), std::filesystem::path(k.dir)) << "read afresh, the same without the flag";
  }
}

// The names are the wire convention every service and client meets on: spelt
// out here, not taken from the code under test.
TEST(DeviceDirectory, SocketNames) {
  EXPECT_EQ(DeviceSocketName(), "trnusb-0");
  EXPECT_EQ(DeviceSocketName(0), "trnusb-0");
  EXPECT_EQ(DeviceSocketName(3), "trnusb-3");
  EXPECT_EQ(DeviceSocketName(4294967295u), "trnusb-4294967295");
  EXPECT_EQ(ControlSocketName(), "trnusb-0.control");
}

TEST(DeviceDirectory, AnObjectsFileIsItsNameWithBackslashesAsUnderscores) {
  const struct {
    const char* name;
    const char* file;
  } kCases[] = {
      {"Global\\TARNOUSB-123456789", "Global_TARNOUSB-123456789"},
      {"TARNO012", "TARNO012"},
      {"a\\\\b\\", "a__b_"},
      {"", ""},
  };
  for (const auto& k : kCases) {
    EXPECT_EQ(ObjectFileName(k.name), k.file) << k.name;
    EXPECT_EQ(ObjectPath("/d", k.name), std::filesystem::path("/d") / k.file) << k.name;
  }
}

}  // namespace
}  // namespace sm::devsvc
