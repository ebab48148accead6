// The wrapper around every export call: check the pointer arguments, look the
// handle up and pin the module for the call, run the operation, and turn
// any exception into kNotOpen. Nothing is undone after an exception: requests
// already sent and output already written stay, and the module stays usable.
//
// Pointer arguments. Each export lists the pointers its operation reads or
// writes. A null one that the call would use is refused before the
// operation runs, so nothing is sent and no output is written: with the
// status the export documents for it, otherwise kNotOpen. A module that is
// not open is reported first (kNotOpen), as every operation does. A buffer
// through which no byte would pass may be null; the operation's own length
// rule then decides. Pointers that may be null by contract (the text of
// SM_TestSecModule, the callback of SM_SetProcessMsg) are not listed.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "base/status.h"
#include "module/module_registry.h"

namespace sm::api {

// One pointer argument as the wrapper checks it.
struct PointerArgument {
  const void* address;
  bool used;          // the call reads or writes through it
  StatusCode ifNull;  // the result when it is used and null
};

// A pointer the call always reads or writes: a record, a fixed-size block,
// a string, an output word.
constexpr PointerArgument Needed(const void* address, StatusCode ifNull = kNotOpen) { return {address, true, ifNull}; }

// A pointer the call uses only when `used` holds.
constexpr PointerArgument NeededIf(const void* address, bool used) { return {address, used, kNotOpen}; }

// A buffer of `count` bytes: not used, so it may be null, when `count` is 0.
constexpr PointerArgument NeededFor(const void* address, std::uint64_t count) { return NeededIf(address, count != 0); }

// kOk when every used pointer is set; otherwise the status of the first
// used null pointer, in argument order.
constexpr StatusCode CheckPointers(std::initializer_list<PointerArgument> pointers) {
  for (const PointerArgument& p : pointers) {
    if (p.used && p.address == nullptr) return p.ifNull;
  }
  return kOk;
}

template <typename Operation>
StatusCode Guarded(Operation&& operation) noexcept {
  try {
    return operation();
  } catch (...) {
    return kNotOpen;
  }
}

// Runs `operation` on the module of `handle` once the module is found and
// every pointer checks out.
template <typename Operation>
StatusCode WithModule(std::uint32_t handle, std::initializer_list<PointerArgument> pointers,
                      Operation&& operation) noexcept {
  return Guarded([&]() -> StatusCode {
    ModuleRegistry::Pin module = ModuleRegistry::Instance().Acquire(handle);
    if (!module) return kNotOpen;
    if (const StatusCode refused = CheckPointers(pointers); refused != kOk) {
      return module->IsOpen() ? refused : StatusCode{kNotOpen};
    }
    return operation(*module);
  });
}

// For the exports that take no pointer the operation uses.
template <typename Operation>
StatusCode WithModule(std::uint32_t handle, Operation&& operation) noexcept {
  return WithModule(handle, {}, std::forward<Operation>(operation));
}

}  // namespace sm::api
