// Modules of secmodule.dll on the real Win32 path: CreateFileA on
// \\.\trnusb-0, overlapped DeviceIoControl, the named removal event and the
// watcher thread, through the test driver under Wine (wintest/driver). The
// driver's peer answers the driver requests (registration, recovery) and
// refuses every command frame, so a module made by SM_ImportDeviceHandle
// is open without an open request, and its exchanges fail.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "peer_script.h"
#include "secmodule/secmodule.h"

namespace {

using ImportFn = std::uint16_t(SM_CALL*)(std::uint32_t, std::uint32_t*);
using HandleFn = std::uint16_t(SM_CALL*)(std::uint32_t);
using GetDeviceHandleFn = std::uint16_t(SM_CALL*)(std::uint32_t, std::uint32_t*);
using RemoveEventFn = std::uint16_t(SM_CALL*)(std::uint32_t, std::uint32_t);

template <typename Fn>
Fn Export(HMODULE library, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = LoadLibraryA("secmodule.dll");
    ASSERT_NE(library_, nullptr) << "LoadLibrary: error " << GetLastError();
    import_ = Export<ImportFn>(library_, "SM_ImportDeviceHandle");
    close_ = Export<HandleFn>(library_, "SM_CloseSecModule");
    logout_ = Export<HandleFn>(library_, "SM_Logout");
    getDeviceHandle_ = Export<GetDeviceHandleFn>(library_, "SM_GetDeviceHandle");
    setRemoveEvent_ = Export<RemoveEventFn>(library_, "SM_SetRemoveEvent");
  }
  void TearDown() override {
    if (library_ != nullptr) FreeLibrary(library_);
  }

  HMODULE library_ = nullptr;
  ImportFn import_ = nullptr;
  HandleFn close_ = nullptr;
  HandleFn logout_ = nullptr;
  GetDeviceHandleFn getDeviceHandle_ = nullptr;
  RemoveEventFn setRemoveEvent_ = nullptr;
};

TEST_F(ModuleTest, AnImportedModuleIsOpenAndAFailedExchangeGives29) {
  std::uint32_t handle = 0;
  ASSERT_EQ(import_(0x1234, &handle), SM_OK);
  std::uint32_t channel = 0;
  EXPECT_EQ(getDeviceHandle_(handle, &channel), SM_OK);
  EXPECT_EQ(channel, 0x1234u);
  // The peer refuses the frame: the exchange fails, the recovery requests
  // run to their end, and the call reports the failed exchange.
  EXPECT_EQ(logout_(handle), SM_E_EXCHANGE);
  EXPECT_EQ(logout_(handle), SM_E_EXCHANGE) << "the module stays usable after a recovery";
  EXPECT_EQ(close_(handle), SM_OK);
  EXPECT_EQ(getDeviceHandle_(handle, &channel), SM_E_NOT_OPEN) << "a closed handle names no module";
}

// The driver signals the registered removal event (here on a removal the
// test's own connection to the device reports); the module's watcher then
// takes the module's device away and signals the application's event.
TEST_F(ModuleTest, RemovalReachesTheModuleAndTheApplicationsEvent) {
  std::uint32_t handle = 0;
  ASSERT_EQ(import_(7, &handle), SM_OK);
  HANDLE removed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(removed, nullptr);
  ASSERT_EQ(setRemoveEvent_(handle, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(removed))), SM_OK);

  HANDLE device = CreateFileA("\\\\.\\trnusb-0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(device, INVALID_HANDLE_VALUE) << "error " << GetLastError();
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::uint8_t input[1] = {static_cast<std::uint8_t>(sm::wintest::PeerOp::kRemove)};
  DWORD returned = 0;
  if (!DeviceIoControl(device, 0x222050, input, sizeof input, nullptr, 0, &returned, &overlapped)) {
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    GetOverlappedResult(device, &overlapped, &returned, TRUE);
  }

  EXPECT_EQ(WaitForSingleObject(removed, INFINITE), WAIT_OBJECT_0);
  std::uint32_t channel = 0;
  EXPECT_EQ(getDeviceHandle_(handle, &channel), SM_E_NOT_OPEN);
  EXPECT_EQ(logout_(handle), SM_E_NOT_OPEN);
  EXPECT_EQ(close_(handle), SM_OK);
  CloseHandle(overlapped.hEvent);
  CloseHandle(device);
  CloseHandle(removed);
}

// An application that unloads the library with a module still open: the
// module's watcher keeps the DLL loaded, so the thread still has its code
// and the process goes on.
TEST_F(ModuleTest, FreeLibraryWithAModuleOpenLeavesTheDllLoaded) {
  std::uint32_t handle = 0;
  ASSERT_EQ(import_(9, &handle), SM_OK);
  ASSERT_TRUE(FreeLibrary(library_));
  library_ = nullptr;
  EXPECT_NE(GetModuleHandleA("secmodule.dll"), nullptr) << "the DLL went while its watcher runs";
  // The process is still healthy: a fresh load finds the same DLL.
  HMODULE again = LoadLibraryA("secmodule.dll");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Export<HandleFn>(again, "SM_CloseSecModule")(handle), SM_OK);
  // The closed module's watcher has given its reference back: the last
  // FreeLibrary unloads the DLL.
  FreeLibrary(again);
  EXPECT_EQ(GetModuleHandleA("secmodule.dll"), nullptr);
}

}  // namespace
