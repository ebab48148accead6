// The test driver under Wine, end to end: this program opens the device
// the way the library does, and trnusb_peer (which runs it) answers the
// driver's request messages as peer_script.h says.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "devsvc/wire_format.h"
#include "device_script.h"
#include "peer_script.h"

namespace {

using sm::wintest::PeerOp;

constexpr ULONG_PTR kStatusSuccess = 0;
constexpr ULONG_PTR kStatusInvalidParameter = 0xC000000D;
constexpr ULONG_PTR kStatusUnsuccessful = 0xC0000001;
constexpr ULONG_PTR kStatusDeviceDoesNotExist = 0xC00000C0;
constexpr ULONG_PTR kStatusIoDeviceError = 0xC0000185;
constexpr ULONG_PTR kStatusInvalidHandle = 0xC0000008;
constexpr ULONG_PTR kStatusCancelled = 0xC0000120;

extern "C" ULONG WINAPI RtlNtStatusToDosError(LONG status);

// The Win32 error of a request that failed with `status` at once.
DWORD ErrorOf(ULONG_PTR status) { return RtlNtStatusToDosError(static_cast<LONG>(status)); }

class Device {
 public:
  Device()
      : handle_(CreateFileA("\\\\.\\trnusb-0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr)) {}
  ~Device() { Close(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
  void Close() {
    if (ok()) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
  HANDLE handle() const { return handle_; }

 private:
  HANDLE handle_;
};

// One overlapped I/O control request with its own event and buffers.
class Request {
 public:
  Request(const Device& device, DWORD code, std::vector<std::uint8_t> input, DWORD outLength)
      : device_(device), code_(code), input_(std::move(input)), output_(outLength, 0xCC) {
    overlapped_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  ~Request() {
    // The driver may still own the record: wait for its end before it goes.
    if (submitted_ && !finished_) Finish();
    CloseHandle(overlapped_.hEvent);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The error DeviceIoControl reports: ERROR_IO_PENDING for a request that
  // the driver keeps pending, ERROR_SUCCESS if it completed at once. A
  // request that fails at once has nothing left to wait for.
  DWORD Submit() {
    BOOL done = DeviceIoControl(device_.handle(), code_, input_.empty() ? nullptr : input_.data(),
                                static_cast<DWORD>(input_.size()), output_.empty() ? nullptr : output_.data(),
                                static_cast<DWORD>(output_.size()), nullptr, &overlapped_);
    DWORD error = done ? ERROR_SUCCESS : GetLastError();
    submitted_ = done || error == ERROR_IO_PENDING;
    return error;
  }
  // Waits for the end of the request; the NTSTATUS it completed with.
  ULONG_PTR Finish() {
    DWORD n = 0;
    error_ = GetOverlappedResult(device_.handle(), &overlapped_, &n, TRUE) ? ERROR_SUCCESS : GetLastError();
    finished_ = true;
    transferred_ = n;
    return overlapped_.Internal;
  }
  bool Completed() const { return WaitForSingleObject(overlapped_.hEvent, 0) == WAIT_OBJECT_0; }
  DWORD transferred() const { return transferred_; }
  // The Win32 error GetOverlappedResult gave.
  DWORD error() const { return error_; }
  const std::vector<std::uint8_t>& output() const { return output_; }
  OVERLAPPED* overlapped() { return &overlapped_; }

 private:
  const Device& device_;
  DWORD code_;
  std::vector<std::uint8_t> input_;
  std::vector<std::uint8_t> output_;
  OVERLAPPED overlapped_{};
  bool submitted_ = false;
  bool finished_ = false;
  DWORD transferred_ = 0;
  DWORD error_ = ERROR_SUCCESS;
};

std::vector<std::uint8_t> Script(PeerOp op, const std::string& payload = "") {
  std::string bytes = static_cast<char>(op) + payload;
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> HandleBytes(HANDLE h) {
  auto value = static_cast<std::uint32_t>(reinterpret_cast<UINT_PTR>(h));
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

std::string Text(const std::vector<std::uint8_t>& bytes, DWORD n) { return std::string(bytes.begin(), bytes.begin() + n); }

class DriverTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(device_.ok()) << "CreateFileA failed: " << GetLastError(); }
  Device device_;
};

TEST_F(DriverTest, RequestsStayPendingAndCompleteInTheOrderThePeerAnswers) {
  Request first(device_, sm::devsvc::kIoctlExchange, Script(PeerOp::kHoldUntilNext, "first"), 16);
  Request second(device_, sm::devsvc::kIoctlExchange, Script(PeerOp::kEcho, "second"), 16);
  ASSERT_EQ(first.Submit(), static_cast<DWORD>(ERROR_IO_PENDING));
  // The peer holds the first request until the second arrives.
  EXPECT_FALSE(first.Completed());
  ASSERT_EQ(second.Submit(), static_cast<DWORD>(ERROR_IO_PENDING));

  EXPECT_EQ(second.Finish(), kStatusSuccess);
  EXPECT_EQ(first.Finish(), kStatusSuccess);
  ASSERT_EQ(first.transferred(), 5u);
  ASSERT_EQ(second.transferred(), 6u);
  EXPECT_EQ(Text(first.output(), 5), "tsrif");
  EXPECT_EQ(Text(second.output(), 6), "dnoces");
  // Bytes the reply does not cover keep their earlier content.
  for (std::size_t i = 6; i < second.output().size(); ++i) EXPECT_EQ(second.output()[i], 0xCC) << i;
}

TEST_F(DriverTest, ErrorRepliesBecomeStatusCodes) {
  struct Case {
    std::uint8_t error;
    ULONG_PTR status;
  };
  const Case cases[] = {
      {5, kStatusIoDeviceError},        // EIO
      {22, kStatusInvalidParameter},    // EINVAL
      {19, kStatusDeviceDoesNotExist},  // ENODEV
      {1, kStatusUnsuccessful},         // anything else
  };
  for (const Case& c : cases) {
    Request r(device_, sm::devsvc::kIoctlExchange, Script(PeerOp::kFail, std::string(1, static_cast<char>(c.error))), 8);
    ASSERT_EQ(r.Submit(), static_cast<DWORD>(ERROR_IO_PENDING)) << int{c.error};
    EXPECT_EQ(r.Finish(), c.status) << int{c.error};
    EXPECT_EQ(r.transferred(), 0u) << int{c.error};
  }
  // An error reply is no broken connection.
  Request after(device_, sm::devsvc::kIoctlExchange, Script(PeerOp::kEcho, "ok"), 8);
  ASSERT_EQ(after.Submit(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(after.Finish(), kStatusSuccess);
  EXPECT_EQ(Text(after.output(), after.transferred()), "ko");
}

TEST_F(DriverTest, ControlCodesCarryTheirInputToThePeer) {
  struct Case {
    DWORD code;
    std::vector<std::uint8_t> input;
    ULONG_PTR status;
  };
  // The reset codes are METHOD_IN_DIRECT, the others METHOD_BUFFERED; the
  // peer checks the reset's u32 and refuses a code it does not know with
  // EINVAL.
  const Case cases[] = {
      {sm::devsvc::kIoctlResetChannel, {0, 0, 0, 0}, kStatusSuccess},
      {sm::devsvc::kIoctlResetPipe, {0, 0, 0, 0}, kStatusSuccess},
      {sm::devsvc::kIoctlResetPipe, {3, 0, 0, 0}, kStatusSuccess},
      {sm::devsvc::kIoctlResetChannel, {1, 0, 0, 0}, kStatusInvalidParameter},
      {sm::devsvc::kIoctlResetPipe, {4, 0, 0, 0}, kStatusInvalidParameter},
      {sm::devsvc::kIoctlResetPipe, {0, 0, 0, 1}, kStatusInvalidParameter},
      {0x222000, {1}, kStatusInvalidParameter},
  };
  for (const Case& c : cases) {
    Request r(device_, c.code, c.input, 0);
    ASSERT_EQ(r.Submit(), static_cast<DWORD>(ERROR_IO_PENDING)) << std::hex << c.code;
    EXPECT_EQ(r.Finish(), c.status) << std::hex << c.code;
  }
}

TEST_F(DriverTest, RemovalNoticeSetsTheRegisteredEventsOnly) {
  HANDLE kept = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE dropped = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  {
    Request a(device_, sm::devsvc::kIoctlRegister, HandleBytes(kept), 0);
    Request b(device_, sm::devsvc::kIoctlRegister, HandleBytes(dropped), 0);
    ASSERT_EQ(a.Submit(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_EQ(b.Submit(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(a.Finish(), kStatusSuccess);
    EXPECT_EQ(b.Finish(), kStatusSuccess);
    Request c(device_, sm::devsvc::kIoctlUnregister, HandleBytes(dropped), 0);
    ASSERT_EQ(c.Submit(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(c.Finish(), kStatusSuccess);
  }
  EXPECT_EQ(WaitForSingleObject(kept, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // The notice comes before the reply on the same stream: once the request
  // has completed, the event is already set.
  Request remove(device_, sm::devsvc::kIoctlExchange, Script(PeerOp::kRemove), 8);
  ASSERT_EQ(remove.Submit(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(remove.Finish(), kStatusDeviceDoesNotExist);
  EXPECT_EQ(WaitForSingleObject(kept, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(WaitForSingleObject(dropped, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // The peer closed the connection: the device is gone for this file.
  // It fails at once, or pending if it went out before the driver saw the
  // end of the connection.
  Request later(device_, sm::devsvc::kIoctlExchange, Script(PeerOp::kEcho, "x"), 8);
  DWORD error = later.Submit();
  if (error == ERROR_IO_PENDING) {
    EXPECT_EQ(later.Finish(), kStatusDeviceDoesNotExist);
  } else {
    EXPECT_EQ(error, ErrorOf(kStatusDeviceDoesNotExist));
  }
  CloseHandle(kept);
  CloseHandle(dropped);
}

TEST_F(DriverTest, RegistrationWithoutAValidHandleFailsAtOnce) {
  struct Case {
    std::vector<std::uint8_t> input;
    ULONG_PTR status;
  };
  const Case cases[] = {
      {HandleBytes(reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(0x7FF0))), kStatusInvalidHandle},
      {{1, 2}, kStatusInvalidParameter},  // not a handle's 4 bytes
  };
  for (const Case& c : cases) {
    Request r(device_, sm::devsvc::kIoctlRegister, c.input, 0);
    EXPECT_EQ(r.Submit(), ErrorOf(c.status)) << c.input.size();
  }
}

TEST_F(DriverTest, CancelledRequestEndsAndItsLateReplyIsDropped) {
  Request held(device_, sm::devsvc::kIoctlExchange, Script(PeerOp::kHoldUntilNext, "late"), 8);
  ASSERT_EQ(held.Submit(), static_cast<DWORD>(ERROR_IO_PENDING));
  ASSERT_TRUE(CancelIoEx(device_.handle(), held.overlapped()));
  EXPECT_EQ(held.Finish(), kStatusCancelled);
  EXPECT_EQ(held.error(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));

  // The peer now answers the next request and then the cancelled one; the
  // connection stays usable.
  for (const char* payload : {"next", "again"}) {
    Request r(device_, sm::devsvc::kIoctlExchange, Script(PeerOp::kEcho, payload), 8);
    ASSERT_EQ(r.Submit(), static_cast<DWORD>(ERROR_IO_PENDING)) << payload;
    EXPECT_EQ(r.Finish(), kStatusSuccess) << payload;
    const std::string text(payload);
    EXPECT_EQ(Text(r.output(), r.transferred()), std::string(text.rbegin(), text.rend())) << payload;
  }
}

TEST_F(DriverTest, ReplyLongerThanOfferedFailsEveryPendingRequest) {
  Request held(device_, sm::devsvc::kIoctlExchange, Script(PeerOp::kHoldUntilNext, "held"), 8);
  Request tooLong(device_, sm::devsvc::kIoctlExchange, Script(PeerOp::kTooLong), 4);
  ASSERT_EQ(held.Submit(), static_cast<DWORD>(ERROR_IO_PENDING));
  ASSERT_EQ(tooLong.Submit(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(tooLong.Finish(), kStatusDeviceDoesNotExist);
  EXPECT_EQ(held.Finish(), kStatusDeviceDoesNotExist);
  // Nothing was written to the output offered.
  for (std::uint8_t b : tooLong.output()) EXPECT_EQ(b, 0xCC);
}

TEST(DriverOpen, ClosingTheFileEndsItsPendingRequests) {
  Device device;
  ASSERT_TRUE(device.ok());
  Request held(device, sm::devsvc::kIoctlExchange, Script(PeerOp::kHoldUntilNext, "h"), 4);
  ASSERT_EQ(held.Submit(), static_cast<DWORD>(ERROR_IO_PENDING));
  device.Close();
  EXPECT_EQ(held.Finish(), kStatusCancelled);
  EXPECT_EQ(held.transferred(), 0u);
}

// The registrations the driver holds now (its own control code).
ULONG HeldRegistrations(const Device& device) {
  Request r(device, sm::wintest::kCodeCountRegistrations, {}, 4);
  const DWORD error = r.Submit();
  if (error != ERROR_SUCCESS && error != ERROR_IO_PENDING) return 0xFFFFFFFF;
  if (r.Finish() != kStatusSuccess || r.transferred() != 4) return 0xFFFFFFFF;
  ULONG n = 0;
  std::memcpy(&n, r.output().data(), sizeof n);
  return n;
}

void Send(const Device& device, DWORD code, HANDLE event) {
  Request r(device, code, HandleBytes(event), 0);
  ASSERT_EQ(r.Submit(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(r.Finish(), kStatusSuccess);
}

// A registration is the device's: it outlives the file it was made through,
// and an unregistration through another handle of the same event object
// (as another process has) undoes it; one of another object does not.
TEST(DriverOpen, RegistrationsAreTheDevicesAndEndWithTheirObjectsUnregistration) {
  HANDLE ofClosed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE ofOther = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE unrelated = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE sameAsOther = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), ofOther, GetCurrentProcess(), &sameAsOther, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  ASSERT_NE(sameAsOther, ofOther);
  Device other;
  Device removing;
  ASSERT_TRUE(other.ok() && removing.ok());
  const ULONG before = HeldRegistrations(removing);
  ASSERT_NE(before, 0xFFFFFFFFu);
  {
    Device closed;
    ASSERT_TRUE(closed.ok());
    Send(closed, sm::devsvc::kIoctlRegister, ofClosed);
  }
  Send(other, sm::devsvc::kIoctlRegister, ofOther);
  EXPECT_EQ(HeldRegistrations(removing), before + 2) << "the closed file's registration stays";
  Send(removing, sm::devsvc::kIoctlUnregister, unrelated);
  EXPECT_EQ(HeldRegistrations(removing), before + 2) << "another object's unregistration drops nothing";
  Send(removing, sm::devsvc::kIoctlUnregister, sameAsOther);
  EXPECT_EQ(HeldRegistrations(removing), before + 1);

  Request remove(removing, sm::devsvc::kIoctlExchange, Script(PeerOp::kRemove), 4);
  ASSERT_EQ(remove.Submit(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(remove.Finish(), kStatusDeviceDoesNotExist);
  EXPECT_EQ(WaitForSingleObject(ofClosed, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(WaitForSingleObject(ofOther, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(HeldRegistrations(other), 0u) << "a removal ends every registration";
  for (HANDLE h : {ofClosed, ofOther, unrelated, sameAsOther}) CloseHandle(h);
}

TEST(DriverOpen, EachOpenIsAConnectionOfItsOwn) {
  Device a;
  Device b;
  ASSERT_TRUE(a.ok() && b.ok());
  // A request held on one file is not released by a request on the other.
  Request held(a, sm::devsvc::kIoctlExchange, Script(PeerOp::kHoldUntilNext, "a"), 4);
  ASSERT_EQ(held.Submit(), static_cast<DWORD>(ERROR_IO_PENDING));
  Request other(b, sm::devsvc::kIoctlExchange, Script(PeerOp::kEcho, "b"), 4);
  ASSERT_EQ(other.Submit(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(other.Finish(), kStatusSuccess);
  EXPECT_FALSE(held.Completed());
  Request release(a, sm::devsvc::kIoctlExchange, Script(PeerOp::kEcho, "c"), 4);
  ASSERT_EQ(release.Submit(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(release.Finish(), kStatusSuccess);
  EXPECT_EQ(held.Finish(), kStatusSuccess);
  EXPECT_EQ(Text(held.output(), held.transferred()), "a");
}

}  // namespace
