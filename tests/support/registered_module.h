// A module opened on a scripted device and entered in the module registry,
// as an export's open does, for tests of what works on registry handles.
// Header only: the tests that use it link the module component themselves.
#pragma once

#include <cstdint>
#include <memory>

#include "base/status.h"
#include "module/module_registry.h"
#include "module/sec_module.h"
#include "support/scripted_device.h"
#include "support/temp_device_dir.h"

namespace sm::test {

// Opens a module on a private scripted device (which answers the open and
// nothing more unless the test pushes further replies) and adds it to the
// registry. `openStatus` is what the open returned; `handle` is the
// registry's handle, 0 when the open failed. The test removes the handle
// from the registry before this object goes away.
struct RegisteredModule {
  RegisteredModule() {
    device.Push(Reply::Ok(Frame(0, 2, {7, 0})));
    std::unique_ptr<SecModule> module;
    openStatus = SecModule::Open(0, 0, module);
    if (openStatus == kOk) handle = ModuleRegistry::Instance().Add(module);
  }

  TempDeviceDir dir;
  ScriptedDevice device{dir.path()};
  StatusCode openStatus = kOk;
  std::uint32_t handle = 0;
};

}  // namespace sm::test
