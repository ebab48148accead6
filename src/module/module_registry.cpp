/*
 * Maps handles to modules and keeps a module alive while calls use it. Acquire counts a pin in the
 * entry and the Pin's destructor returns it through Unpin; Remove empties the entry, waits for the
 * count to reach zero, then frees the slot for Add. Find relies on its caller holding the mutex.
 */
#include "module/module_registry.h"

namespace sm {
namespace {

// The low half of a handle holds index + 1, so the highest index is 0xFFFE.
constexpr std::uint32_t kMaxEntries = 0xFFFF;

}  // namespace

ModuleRegistry& ModuleRegistry::Instance() {
  // Never destroyed: modules an application forgot to close must not be torn
  // down during static destruction, when their threads may still run.
  static ModuleRegistry* registry = new ModuleRegistry;
  return *registry;
}

ModuleRegistry::Entry* ModuleRegistry::Find(std::uint32_t handle) {
  const std::uint32_t index = (handle & 0xFFFF) - 1;
  if ((handle & 0xFFFF) == 0 || index >= entries_.size()) return nullptr;
  Entry& entry = entries_[index];
  // The module is null in a free entry and also while Remove waits for its pins.
  if (!entry.module || entry.generation != handle >> 16) return nullptr;
  return &entry;
}

std::uint32_t ModuleRegistry::Add(std::unique_ptr<SecModule>& module) {
  std::lock_guard lock(mutex_);
  std::uint32_t index;
  if (!free_.empty()) {
    index = free_.front();
    free_.pop_front();
  } else if (entries_.size() < kMaxEntries) {
    index = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back();
  } else {
    return 0;
  }
  Entry& entry = entries_[index];
  entry.module = std::move(module);
  entry.pins = 0;
  ++live_;
  return static_cast<std::uint32_t>(entry.generation) << 16 | (index + 1);
}

ModuleRegistry::Pin ModuleRegistry::Acquire(std::uint32_t handle) {
  std::lock_guard lock(mutex_);
  Entry* entry = Find(handle);
  if (entry == nullptr) return {};
  ++entry->pins;
  return Pin(this, (handle & 0xFFFF) - 1, entry->module.get());
}

void ModuleRegistry::Unpin(std::uint32_t index) {
  std::lock_guard lock(mutex_);
  if (--entries_[index].pins == 0) unpinned_.notify_all();
}

ModuleRegistry::Pin::~Pin() {
  if (module_ != nullptr) registry_->Unpin(index_);
}

std::unique_ptr<SecModule> ModuleRegistry::Remove(std::uint32_t handle) {
  std::unique_lock lock(mutex_);
  Entry* entry = Find(handle);
  if (entry == nullptr) return nullptr;
  const std::uint32_t index = (handle & 0xFFFF) - 1;
  // Retire the handle first so that no new call can pin the module.
  std::unique_ptr<SecModule> module = std::move(entry->module);
  entry->generation = static_cast<std::uint16_t>(entry->generation == 0xFFFF ? 1 : entry->generation + 1);
  // The wait releases the mutex, so Add may grow entries_ and move its elements; the predicate
  // therefore looks the entry up by index. The slot joins free_ only afterwards, because Add
  // resets pins.
  unpinned_.wait(lock, [&] { return entries_[index].pins == 0; });
  free_.push_back(index);
  --live_;
  return module;
}

std::size_t ModuleRegistry::size() {
  std::lock_guard lock(mutex_);
  return live_;
}

}  // namespace sm
