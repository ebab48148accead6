// TempDeviceDir on Windows: the library opens \\.\trnusb-0 and reads no
// device directory, so there is nothing to make or point at; path() is
// empty. The soft token it would hold lives on the build machine
// (SoftTokenProcess).
#include "support/temp_device_dir.h"

namespace sm::test {

TempDeviceDir::TempDeviceDir() = default;
TempDeviceDir::~TempDeviceDir() = default;

}  // namespace sm::test
