/*
 * Points a process-wide environment variable at a fresh directory for the lifetime of one object,
 * saving the old value first so that the destructor can restore it.
 */
#include "support/temp_device_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <system_error>

#include "support/private_dir.h"

#include "devsvc/device_directory.h"

namespace sm::test {

namespace {
constexpr const char* kVariable = devsvc::kDeviceDirectoryVariable;
}

TempDeviceDir::TempDeviceDir() {
  path_ = MakePrivateDir("secmodule");

  if (const char* old = getenv(kVariable); old != nullptr) previous_ = old;
  if (setenv(kVariable, path_.c_str(), 1) != 0) {
    // errno is copied before the cleanup can change it. The destructor does not run when a
    // constructor throws.
    const int err = errno;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    throw std::system_error(err, std::generic_category(), "setenv");
  }
}

TempDeviceDir::~TempDeviceDir() {
  if (previous_) {
    setenv(kVariable, previous_->c_str(), 1);
  } else {
    unsetenv(kVariable);
  }
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace sm::test
