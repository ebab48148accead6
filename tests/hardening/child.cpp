// The second process of the dying-process tests.
//
//   hardening_child churn     opens and closes modules until it is killed
//   hardening_child counter   opens one module and prints "<status> <count>":
//                             the open's status and the InstanceCounter the
//                             module sees (the lock slots held in the shared
//                             segment's file in the device directory), then
//                             closes
//   hardening_child idle      opens one module with an eventfd as its remove
//                             event, prints "ready <status>", and once the
//                             event fires prints "removed <count> <status>
//                             <later>": the count it read, SM_GetDeviceHandle's
//                             status then, and the count a second read finds
//                             after the module is closed (0: signalled once)
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devsvc/device_directory.h"
#include "platform/linux/object_files.h"
#include "secmodule/secmodule.h"

namespace {

std::int32_t ReadCounter() {
  const std::string path = (sm::devsvc::DeviceDirectory() / "TARNO012").string();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  using sm::platform::linux_backend::kCounterFirstSlot;
  using sm::platform::linux_backend::kCounterSlotCount;
  std::uint64_t held = 0;
  const int err = sm::platform::linux_backend::CountHeldSlots(fd, kCounterFirstSlot, kCounterSlotCount, held);
  close(fd);
  return err == 0 ? static_cast<std::int32_t>(held) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (std::strcmp(argv[1], "churn") == 0) {
    for (;;) {
      std::uint32_t handle = 0, status = 0;
      if (SM_OpenSecModule(&handle, 0, 0) == SM_OK) {
        SM_GetSecModuleStatus(handle, &status);
        SM_CloseSecModule(handle);
      }
    }
  }
  if (std::strcmp(argv[1], "counter") == 0) {
    std::uint32_t handle = 0;
    const std::uint16_t status = SM_OpenSecModule(&handle, 0, 0);
    std::printf("%u %d\n", static_cast<unsigned>(status), static_cast<int>(ReadCounter()));
    std::fflush(stdout);
    SM_CloseSecModule(handle);
    return 0;
  }
  if (std::strcmp(argv[1], "idle") == 0) {
    std::uint32_t handle = 0;
    const std::uint16_t status = SM_OpenSecModule(&handle, 0, 0);
    const int event = eventfd(0, EFD_CLOEXEC);
    SM_SetRemoveEvent(handle, static_cast<std::uint32_t>(event));
    std::printf("ready %u\n", static_cast<unsigned>(status));
    std::fflush(stdout);
    std::uint64_t count = 0;
    if (read(event, &count, sizeof count) != sizeof count) count = 0;
    std::uint32_t channel = 0;
    const std::uint16_t after = SM_GetDeviceHandle(handle, &channel);
    // Closing joins the watcher: whatever it would signal, it has by now.
    SM_CloseSecModule(handle);
    fcntl(event, F_SETFL, O_NONBLOCK);
    std::uint64_t later = 0;
    if (read(event, &later, sizeof later) != sizeof later) later = 0;
    std::printf("removed %llu %u %llu\n", static_cast<unsigned long long>(count), static_cast<unsigned>(after),
                static_cast<unsigned long long>(later));
    std::fflush(stdout);
    return 0;
  }
  return 2;
}
