// The device directory and the names in it.
//
// A device service and every client meet in one directory: the service
// listens on the device socket there, and the library keeps its machine-wide
// objects there as files. Everyone who needs the directory or a name in it
// takes it from here: the library, the soft token, the PKCS#11 slot watcher,
// smtool and the test devices.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "secmodule/secmodule.h"

namespace sm::devsvc {

// The environment variable that names the device directory, and the
// directory used when it is unset or empty, as the public header states
// them for applications.
inline constexpr const char* kDeviceDirectoryVariable = SM_DEVICE_DIR_VARIABLE;
inline constexpr const char* kDefaultDeviceDirectory = SM_DEFAULT_DEVICE_DIR;

// The device directory: $SECMODULE_DEVICE_DIR when set and not empty, else
// /run/secmodule. Read afresh on every call. When `fromEnvironment` is given,
// it says which of the two was taken.
std::filesystem::path DeviceDirectory(bool* fromEnvironment = nullptr);

// The device socket of device `deviceIndex` in the device directory:
// "trnusb-N". The library opens device 0.
std::string DeviceSocketName(std::uint32_t deviceIndex = 0);

// The soft token's control socket, beside the device socket of device 0.
std::string ControlSocketName();

// The file that stands for the machine-wide object `name`: the name with
// every '\' replaced by '_' ("Global\X" is the file "Global_X").
std::string ObjectFileName(std::string_view name);

// ObjectFileName(name) in `dir`.
std::filesystem::path ObjectPath(const std::filesystem::path& dir, std::string_view name);

}  // namespace sm::devsvc
