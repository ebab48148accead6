// The module registry on the static component: handles and closing while a
// call still uses the module.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "module/module_registry.h"
#include "module/sec_module.h"
#include "support/registered_module.h"

namespace sm {
namespace {

TEST(ModuleRegistryTest, CloseWaitsForACallThatStillUsesTheModule) {
  test::RegisteredModule opened;
  ASSERT_EQ(opened.openStatus, kOk);
  const std::uint32_t handle = opened.handle;

  std::atomic<bool> removed{false};
  std::thread closer;
  {
    ModuleRegistry::Pin pin = ModuleRegistry::Instance().Acquire(handle);
    ASSERT_TRUE(pin);
    closer = std::thread([&] {
      auto taken = ModuleRegistry::Instance().Remove(handle);
      removed = true;
    });
    // The handle is retired at once, but the module is not handed out for
    // destruction while this pin holds it.
    while (ModuleRegistry::Instance().Acquire(handle)) std::this_thread::yield();
    EXPECT_FALSE(removed.load());
    EXPECT_TRUE(pin->IsOpen());
  }
  closer.join();
  EXPECT_TRUE(removed.load());
}

}  // namespace
}  // namespace sm
