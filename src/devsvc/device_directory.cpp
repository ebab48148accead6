/*
 * Works out the device directory and the file names in it from strings and the environment alone,
 * without touching the file system.
 */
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

std::string ObjectFileName(std::string_view name) {
  std::string file(name);
  for (char& c : file) {
    // The mapping is not reversible: "Global\X" and "Global_X" both give "Global_X", so two such
    // names share one file.
    if (c == '\\') c = '_';
  }
  return file;
}

std::filesystem::path ObjectPath(const std::filesystem::path& dir, std::string_view name) {
  return dir / ObjectFileName(name);
}

}  // namespace sm::devsvc
