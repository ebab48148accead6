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
//
// The debug log. With SECMODULE_DEBUG set, every export writes one line:
// its name, the handle, the status by name and the time it took. The name
// comes from the compiler: the frame takes the handle as an ExportCall,
// whose default argument __builtin_FUNCTION() names the function in which
// the handle is converted, the export itself. With the log off, the frame
// costs one load of the switch and its test (Logged).
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "base/debug_log.h"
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

// Guarded and OnModule are inlined into each export (as they were before
// the export had a logged path that calls them too).
template <typename Operation>
[[gnu::always_inline]] inline StatusCode Guarded(Operation&& operation) noexcept {
  try {
    return operation();
  } catch (...) {
    return kNotOpen;
  }
}

// The export being run and its handle, for the debug log: the handle it
// was given, or, for the exports that hand one out, where they write it.
struct ExportCall {
  ExportCall(std::uint32_t given, const char* caller = __builtin_FUNCTION()) : name(caller), handle(given) {}
  ExportCall(const std::uint32_t* out, const char* caller = __builtin_FUNCTION()) : name(caller), handedOut(out) {}
  const char* name;
  std::uint32_t handle = 0;
  const std::uint32_t* handedOut = nullptr;
};

// The export's line, out of the way of the path without the log: the
// handle, or the one handed out through `handedOut` (when not null).
[[gnu::cold, gnu::noinline]] inline void LogExport(const char* name, std::uint32_t handle,
                                                   const std::uint32_t* handedOut, StatusCode status,
                                                   std::chrono::steady_clock::time_point start) noexcept {
  debug_log::Line line("secmodule");
  line << name << " handle " << (handedOut != nullptr ? *handedOut : handle) << ": " << debug_log::Status{status}
       << " in " << debug_log::Since{start};
  line.Write();
}

// Runs `run` (the whole export) and logs it when the log is on. The switch
// is read once; without the log the export pays that load and a test before
// and after `run`, and nothing of the call escapes to the logging path.
template <typename Run>
[[gnu::always_inline]] inline StatusCode Logged(ExportCall call, Run&& run) noexcept {
  const bool logging = debug_log::On();
  const auto start = logging ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  const StatusCode status = run();
  if (logging) [[unlikely]] LogExport(call.name, call.handle, call.handedOut, status, start);
  return status;
}

// Runs `operation` on the module of `handle` once the module is found and
// every pointer checks out; no log line (for an export that writes its own
// through Logged).
template <typename Operation>
[[gnu::always_inline]] inline StatusCode OnModule(std::uint32_t handle,
                                                 std::initializer_list<PointerArgument> pointers,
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

// OnModule, with the export's log line.
template <typename Operation>
StatusCode WithModule(ExportCall call, std::initializer_list<PointerArgument> pointers,
                      Operation&& operation) noexcept {
  return Logged(call, [&] { return OnModule(call.handle, pointers, operation); });
}

// For the exports that take no pointer the operation uses.
template <typename Operation>
StatusCode WithModule(ExportCall call, Operation&& operation) noexcept {
  return WithModule(call, {}, std::forward<Operation>(operation));
}

}  // namespace sm::api
