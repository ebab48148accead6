// The device link and the export frame on the static components: the
// removal flag, exchanges, and exceptions inside operations.
#include <gtest/gtest.h>

#include <stdexcept>

#include "api/frame.h"
#include "device/device_link.h"
#include "module/module_registry.h"
#include "module/sec_module.h"
#include "support/scripted_device.h"
#include "support/temp_device_dir.h"

namespace sm {
namespace {

using test::Frame;
using test::Reply;

class DeviceLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device::DeviceRemovedFlag().store(false);
    ASSERT_EQ(link_.OpenDevice(0), 0);
  }
  void TearDown() override { device::DeviceRemovedFlag().store(false); }

  std::size_t Exchanges() {
    std::size_t n = 0;
    for (const test::Request& r : device_.Requests()) n += r.code == test::kCodeExchange;
    return n;
  }

  test::TempDeviceDir dir_;
  test::ScriptedDevice device_{dir_.path()};
  device::DeviceLink link_;
};

TEST_F(DeviceLinkTest, AfterARemovalOnlyOpenRequestsGoOutAndAnAnswerClearsTheFlag) {
  device::DeviceRemovedFlag().store(true);
  link_.setChannelNumber(7);
  device::FrameWriter(link_.buffer()).U16(4).U16(7);
  EXPECT_EQ(link_.Transact(4, 8), kExchangeFailed) << "reported as a failed exchange, not as its own code";
  EXPECT_EQ(Exchanges(), 0u);
  EXPECT_TRUE(device::DeviceRemovedFlag().load());

  // A refused open request still clears the flag.
  device_.Push(Reply::Ok(Frame(0x6A86, 0)));
  EXPECT_EQ(link_.OpenRequest(1, 2), 0x6A86);
  EXPECT_EQ(Exchanges(), 1u);
  EXPECT_FALSE(device::DeviceRemovedFlag().load());
}

TEST_F(DeviceLinkTest, OpenAnsweredWithTheWrongLengthLeavesTheFlagAndNoChannel) {
  device::DeviceRemovedFlag().store(true);
  device_.Push(Reply::Ok(Frame(0, 4, {9, 0})));
  EXPECT_EQ(link_.OpenRequest(1, 2), kResponseLength);
  EXPECT_EQ(link_.channelNumber(), 0);
  EXPECT_TRUE(device::DeviceRemovedFlag().load());
}

TEST_F(DeviceLinkTest, StatusComesBeforeTheLengthCheckAndMappingIsOptIn) {
  struct Case {
    std::vector<std::uint8_t> response;
    device::Expect expect;
    StatusCode result;
  };
  const std::vector<Case> cases = {
      {Frame(0x6982, 9), {.lengthWord = 2}, 0x6982},
      {Frame(0xC063, 0), {.mapStatus = false}, 0xC063},
      {Frame(0xC063, 0), {.mapStatus = true}, kNullArgument},
      {Frame(0, 3, {1, 2, 3}), {.lengthWord = 2}, kResponseLength},
      {Frame(0, 2, {1, 2}), {.lengthWord = 2}, kOk},
      // Shorter than its own length word: the data would be stale bytes.
      {Frame(0, 2, {1}), {.lengthWord = 2}, kResponseLength},
      {Frame(0, 4, {1, 2}), {}, kResponseLength},
      // Longer claims than the request offered room for are cut to the offer.
      {Frame(0, 9, {1, 2, 3, 4}), {}, kOk},
  };
  link_.setChannelNumber(7);
  for (const Case& c : cases) {
    device_.Push(Reply::Ok(c.response));
    device::FrameWriter(link_.buffer()).U16(4).U16(7);
    EXPECT_EQ(link_.Transact(4, 8, c.expect), c.result);
  }
}

TEST_F(DeviceLinkTest, ARequestThatDoesNotFitTheCommandBufferIsNeverSent) {
  link_.setChannelNumber(7);
  EXPECT_EQ(link_.Transact(device::kCommandBufferSize + 1, 4), kLengthRule);
  EXPECT_EQ(link_.Transact(4, device::kCommandBufferSize + 1), kLengthRule);
  EXPECT_EQ(device_.RequestCount(), 0u);
}

TEST_F(DeviceLinkTest, AnExchangeLeftPendingGivesTheSameResultAsOneAnsweredAtOnce) {
  link_.setChannelNumber(7);
  for (Reply::When when : {Reply::When::kNow, Reply::When::kWithhold}) {
    Reply reply = Reply::Ok(Frame(0, 2, {5, 6}));
    reply.when = when;
    device_.Push(reply);
    std::thread release;
    if (when == Reply::When::kWithhold) {
      const std::size_t target = device_.RequestCount() + 1;
      release = std::thread([&, target] {
        EXPECT_TRUE(device_.WaitForRequests(target));
        EXPECT_EQ(device_.ReleaseWithheld(), 1u);
      });
    }
    device::FrameWriter(link_.buffer()).U16(4).U16(7);
    EXPECT_EQ(link_.Transact(4, 8, {.lengthWord = 2}), kOk);
    EXPECT_EQ(link_.buffer()[4], 5);
    if (release.joinable()) release.join();
  }
}

TEST(ExportFrameTest, AnExceptionInsideAnOperationIsReportedAs5AndTheModuleStaysUsable) {
  test::TempDeviceDir dir;
  test::ScriptedDevice device(dir.path());
  device.Push(Reply::Ok(Frame(0, 2, {7, 0})));
  std::unique_ptr<SecModule> module;
  ASSERT_EQ(SecModule::Open(0, 0, module), kOk);
  const std::uint32_t handle = ModuleRegistry::Instance().Add(module);
  ASSERT_NE(handle, 0u);

  EXPECT_EQ(api::WithModule(handle, [](SecModule&) -> StatusCode { throw std::runtime_error("inside"); }), kNotOpen);
  EXPECT_EQ(api::WithModule(handle, [](SecModule&) -> StatusCode { throw 42; }), kNotOpen);
  EXPECT_EQ(api::WithModule(handle, [](SecModule& m) -> StatusCode { return m.IsOpen() ? kOk : kNotOpen; }), kOk);
  EXPECT_EQ(api::WithModule(handle + 0x10000, [](SecModule&) { return kOk; }), kNotOpen) << "stale generation";

  ModuleRegistry::Instance().Remove(handle).reset();
  EXPECT_EQ(api::WithModule(handle, [](SecModule&) { return kOk; }), kNotOpen);
}

TEST(ModuleRegistryTest, CloseWaitsForACallThatStillUsesTheModule) {
  test::TempDeviceDir dir;
  test::ScriptedDevice device(dir.path());
  device.Push(Reply::Ok(Frame(0, 2, {7, 0})));
  std::unique_ptr<SecModule> module;
  ASSERT_EQ(SecModule::Open(0, 0, module), kOk);
  const std::uint32_t handle = ModuleRegistry::Instance().Add(module);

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
