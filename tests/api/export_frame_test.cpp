// The frame around every export, on the static components: exceptions
// inside operations and stale handles.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "api/frame.h"
#include "module/module_registry.h"
#include "module/sec_module.h"
#include "support/scripted_device.h"
#include "support/temp_device_dir.h"

namespace sm {
namespace {

using test::Frame;
using test::Reply;

TEST(ExportFrameTest, AnExceptionInsideAnOperationIsReportedAs5AndTheModuleStaysUsable) {
  // Declared before the device, which uses its path, so it is destroyed after the device.
  test::TempDeviceDir dir;
  test::ScriptedDevice device(dir.path());
  // The answer to the open command, queued before Open needs it: status 0, length 2, then the
  // bytes 7, 0, which read as channel 7 in little-endian order.
  device.Push(Reply::Ok(Frame(0, 2, {7, 0})));
  std::unique_ptr<SecModule> module;
  ASSERT_EQ(SecModule::Open(0, 0, module), kOk);
  const std::uint32_t handle = ModuleRegistry::Instance().Add(module);
  // Handle 0 would make the kNotOpen checks below pass without reaching the module, so the test
  // stops here.
  ASSERT_NE(handle, 0u);

  EXPECT_EQ(api::WithModule(handle, [](SecModule&) -> StatusCode { throw std::runtime_error("inside"); }), kNotOpen);
  // Covers a thrown value that is no std::exception and has no message to read.
  EXPECT_EQ(api::WithModule(handle, [](SecModule&) -> StatusCode { throw 42; }), kNotOpen);
  EXPECT_EQ(api::WithModule(handle, [](SecModule& m) -> StatusCode { return m.IsOpen() ? kOk : kNotOpen; }), kOk);
  // Only the upper half of the handle differs from the valid one, so the refusal must come from
  // comparing more than the low 16 bits.
  EXPECT_EQ(api::WithModule(handle + 0x10000, [](SecModule&) { return kOk; }), kNotOpen) << "stale generation";

  // The handle was valid until here; the same number must now be refused.
  ModuleRegistry::Instance().Remove(handle).reset();
  EXPECT_EQ(api::WithModule(handle, [](SecModule&) { return kOk; }), kNotOpen);
}

}  // namespace
}  // namespace sm
