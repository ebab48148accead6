// A module keeps why its last failed step failed, on the static component
// against the scripted device: the open that the trust check refused, and
// an exchange the device failed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "module/sec_module.h"
#include "support/scripted_device.h"
#include "support/temp_device_dir.h"

namespace sm {
namespace {

using device::FailureReason;
using platform::OsError;
using test::Frame;
using test::Reply;

TEST(FailureReasonTest, AnOpenRefusedByTheTrustCheckHandsOutAnAccessDenial) {
  test::TempDeviceDir dir;
  test::ScriptedDevice device(dir.path());
  // Mode 0777 lets every user write to the device directory, which is what makes the open fail
  // here with an access denial.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  std::unique_ptr<SecModule> module;
  FailureReason failure;
  EXPECT_EQ(SecModule::Open(0, 0, module, &failure), kOpenFailed);
  ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
  EXPECT_FALSE(module);
  EXPECT_EQ(failure.step, FailureReason::Step::kOpenDevice);
  EXPECT_EQ(failure.reason, OsError::kAccessDenied);
  // The refusal comes before anything is sent, so even the registration request is missing from
  // the device's log.
  EXPECT_EQ(device.RequestCount(), 0u);
}

TEST(FailureReasonTest, AnOpenTheTokenRefusesHasNoSystemReason) {
  test::TempDeviceDir dir;
  test::ScriptedDevice device(dir.path());
  device.Push(Reply::Ok(Frame(0x6A86, 0)));
  std::unique_ptr<SecModule> module;
  // Filled with a stale failure on purpose: the kNone checks below pass only if Open resets the
  // caller's struct, even when the token itself refuses.
  FailureReason failure{FailureReason::Step::kExchange, OsError::kOther, 1};
  EXPECT_EQ(SecModule::Open(0, 0, module, &failure), 0x6A86);
  EXPECT_EQ(failure.step, FailureReason::Step::kNone);
  EXPECT_EQ(failure.reason, OsError::kNone);
}

TEST(FailureReasonTest, AFailedTransferKeepsTheDevicesReasonWithTheModule) {
  test::TempDeviceDir dir;
  test::ScriptedDevice device(dir.path());
  // Status 0 and two data bytes, low byte first: {7, 0} opens channel 7.
  device.Push(Reply::Ok(Frame(0, 2, {7, 0})));
  std::unique_ptr<SecModule> module;
  ASSERT_EQ(SecModule::Open(0, 0, module), kOk);
  EXPECT_EQ(module->lastFailure().step, FailureReason::Step::kNone);

  // Queued only after the open has used up its own reply, so this error meets the Transact below.
  device.Push(Reply::Error(test::kErrorIo));
  module->BeginCommand(4);
  EXPECT_EQ(module->Transact(4, 8), kExchangeFailed);
  EXPECT_EQ(module->lastFailure().step, FailureReason::Step::kExchange);
  // The general reason is only kOther; systemCode keeps the device's exact error number.
  EXPECT_EQ(module->lastFailure().reason, OsError::kOther);
  EXPECT_EQ(module->lastFailure().systemCode, test::kErrorIo);
}

}  // namespace
}  // namespace sm
