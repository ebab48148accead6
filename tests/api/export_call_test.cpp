// The wrapper around every export call, on the static components: exceptions
// inside operations and stale handles.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "api/export_call.h"
#include "module/module_registry.h"
#include "module/sec_module.h"
#include "support/registered_module.h"

namespace sm {
namespace {

TEST(ExportCallTest, AnExceptionInsideAnOperationIsReportedAs5AndTheModuleStaysUsable) {
  test::RegisteredModule opened;
  ASSERT_EQ(opened.openStatus, kOk);
  const std::uint32_t handle = opened.handle;
  ASSERT_NE(handle, 0u);

  EXPECT_EQ(api::WithModule(handle, [](SecModule&) -> StatusCode { throw std::runtime_error("inside"); }), kNotOpen);
  // An int does not derive from std::exception, so a handler for that type alone would let this
  // one through.
  EXPECT_EQ(api::WithModule(handle, [](SecModule&) -> StatusCode { throw 42; }), kNotOpen);
  // Runs after both throws on the same handle: kOk shows that the module is still registered and
  // open.
  EXPECT_EQ(api::WithModule(handle, [](SecModule& m) -> StatusCode { return m.IsOpen() ? kOk : kNotOpen; }), kOk);
  // Adding 0x10000 leaves the low 16 bits alone: 0x00010001 would become 0x00020001. A lookup by
  // the low half alone would wrongly succeed.
  EXPECT_EQ(api::WithModule(handle + 0x10000, [](SecModule&) { return kOk; }), kNotOpen) << "stale generation";

  // Gives up the pointer Remove returns, so the next call uses a handle whose module has left the
  // registry.
  ModuleRegistry::Instance().Remove(handle).reset();
  EXPECT_EQ(api::WithModule(handle, [](SecModule&) { return kOk; }), kNotOpen);
}

}  // namespace
}  // namespace sm
