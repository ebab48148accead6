// The frame around every export that works on a module: look the handle up
// and pin the module for the call, run the operation, and turn any exception
// into kNotOpen. Nothing is undone after an exception: requests already sent
// and output already written stay, and the module stays usable.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "module/module_registry.h"

namespace sm::api {

template <typename Operation>
StatusCode Guarded(Operation&& operation) noexcept {
  try {
    return operation();
  } catch (...) {
    return kNotOpen;
  }
}

template <typename Operation>
StatusCode WithModule(std::uint32_t handle, Operation&& operation) noexcept {
  return Guarded([&]() -> StatusCode {
    ModuleRegistry::Pin module = ModuleRegistry::Instance().Acquire(handle);
    if (!module) return kNotOpen;
    return operation(*module);
  });
}

}  // namespace sm::api
