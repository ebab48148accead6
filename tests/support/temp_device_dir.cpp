#include "support/temp_device_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "devsvc/device_directory.h"

namespace sm::test {

namespace {
constexpr const char* kVariable = devsvc::kDeviceDirectoryVariable;
}

TempDeviceDir::TempDeviceDir() {
  // mkdtemp picks the unique name and creates the directory with mode 0700
  // in one step, so no other process can slip in between.
  const std::string pattern = (std::filesystem::temp_directory_path() / "secmodule-XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = name.data();
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);

  if (const char* old = getenv(kVariable); old != nullptr) previous_ = old;
  if (setenv(kVariable, path_.c_str(), 1) != 0) {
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
