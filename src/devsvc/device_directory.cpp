#include "devsvc/device_directory.h"

#include <cstdlib>

namespace sm::devsvc {

std::filesystem::path DeviceDirectory(bool* fromEnvironment) {
  const char* env = std::getenv(kDeviceDirectoryVariable);
  const bool set = env != nullptr && *env != '\0';
  if (fromEnvironment != nullptr) *fromEnvironment = set;
  return set ? env : kDefaultDeviceDirectory;
}

std::string DeviceSocketName(std::uint32_t deviceIndex) { return "trnusb-" + std::to_string(deviceIndex); }

std::string ControlSocketName() { return DeviceSocketName(0) + ".control"; }

}  // namespace sm::devsvc
