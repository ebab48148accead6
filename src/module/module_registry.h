// The process-wide table of live modules behind the 32-bit module handles.
//
// A handle is (generation << 16) | (index + 1): never 0, and a closed
// module's handle stays invalid until its table entry has been reused 65535
// times (freed entries are reused oldest first). A call pins its module for
// its duration; Remove waits until every pin is gone, so a close on another
// thread can never free a module under a running call such as
// SM_StopCurrentTask. Guarded by one mutex; waits on a condition variable.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "module/sec_module.h"

namespace sm {

class ModuleRegistry {
 public:
  static ModuleRegistry& Instance();

  // A pinned module; empty when the handle named no live module.
  class Pin {
   public:
    Pin() = default;
    Pin(Pin&& other) noexcept : registry_(other.registry_), index_(other.index_), module_(other.module_) {
      other.module_ = nullptr;
    }
    Pin& operator=(Pin&&) = delete;
    ~Pin();
    explicit operator bool() const { return module_ != nullptr; }
    SecModule& operator*() const { return *module_; }
    SecModule* operator->() const { return module_; }

   private:
    friend class ModuleRegistry;
    Pin(ModuleRegistry* registry, std::uint32_t index, SecModule* module)
        : registry_(registry), index_(index), module_(module) {}
    ModuleRegistry* registry_ = nullptr;
    std::uint32_t index_ = 0;
    SecModule* module_ = nullptr;
  };

  // Takes ownership and returns the new handle. When the table is full it
  // returns 0 and leaves `module` with the caller.
  std::uint32_t Add(std::unique_ptr<SecModule>& module);
  Pin Acquire(std::uint32_t handle);
  // Takes the module out of the table, waits until no call uses it, and
  // hands it back for destruction. Empty for an unknown handle.
  std::unique_ptr<SecModule> Remove(std::uint32_t handle);
  // Number of live modules (for tests and diagnostics).
  std::size_t size();

 private:
  struct Entry {
    std::unique_ptr<SecModule> module;
    std::uint16_t generation = 1;
    std::uint32_t pins = 0;
  };
  void Unpin(std::uint32_t index);
  Entry* Find(std::uint32_t handle);

  std::mutex mutex_;
  std::condition_variable unpinned_;
  std::vector<Entry> entries_;
  std::deque<std::uint32_t> free_;
  std::size_t live_ = 0;
};

}  // namespace sm
