// Modules of secmodule.dll on the real Win32 path: CreateFileA on
// \\.\trnusb-0, overlapped DeviceIoControl, the named removal event and the
// watcher thread, through the test driver under Wine (wintest/driver). The
// driver's peer answers the driver requests (registration, recovery) and
// refuses every command frame, so a module made by SM_ImportDeviceHandle
// is open without an open request, and its exchanges fail. The program
// also runs as the second process of the two-process cases (main, below).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "peer_script.h"
#include "shared_section.h"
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

using sm::test::InstanceCounter;

// Set by a "removal" child once its module is open and its event stored.
constexpr const char* kChildReadyName = "secmodule-win32-test-child-ready";

// Starts this program again as a second process, in the role `role`.
HANDLE StartChild(const char* role) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, sizeof self);
  std::string command = std::string("\"") + self + "\" " + role;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return nullptr;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

// Waits for a child to end; its exit code is what the parent checks.
DWORD EndOf(HANDLE process) {
  if (process == nullptr) return 0xFFFFFFFF;
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0xFFFFFFFF;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return code;
}

DWORD RunChild(const char* role) { return EndOf(StartChild(role)); }

// Reports a removal through the test's own connection to the device: the
// driver then sets every registered event.
bool ReportRemoval() {
  HANDLE device = CreateFileA("\\\\.\\trnusb-0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (device == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::uint8_t input[1] = {static_cast<std::uint8_t>(sm::wintest::PeerOp::kRemove)};
  DWORD returned = 0;
  bool sent = DeviceIoControl(device, 0x222050, input, sizeof input, nullptr, 0, &returned, &overlapped) ||
              GetLastError() == ERROR_IO_PENDING;
  if (sent) GetOverlappedResult(device, &overlapped, &returned, TRUE);
  CloseHandle(overlapped.hEvent);
  CloseHandle(device);
  return sent;
}

// The child roles. "count": imports a module and exits with the
// InstanceCounter it then sees, closing the module first. "abandon": takes
// the counter mutex and exits holding it.
int Child(const char* role) {
  if (std::strcmp(role, "removal") == 0) {
    HMODULE library = LoadLibraryA("secmodule.dll");
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, kChildReadyName);
    HANDLE removed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (library == nullptr || ready == nullptr || removed == nullptr) return 110;
    std::uint32_t handle = 0;
    if (Export<ImportFn>(library, "SM_ImportDeviceHandle")(4, &handle) != SM_OK) return 111;
    Export<RemoveEventFn>(library, "SM_SetRemoveEvent")(handle,
                                                         static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(removed)));
    SetEvent(ready);
    WaitForSingleObject(removed, INFINITE);
    std::uint32_t channel = 0;
    const bool notOpen = Export<GetDeviceHandleFn>(library, "SM_GetDeviceHandle")(handle, &channel) == SM_E_NOT_OPEN;
    Export<HandleFn>(library, "SM_CloseSecModule")(handle);
    return notOpen ? 0 : 112;
  }
  if (std::strcmp(role, "abandon") == 0) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "0123456789-TARNOUSB");
    if (mutex == nullptr || WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return 100;
    return 0;  // ends without ReleaseMutex: the mutex is abandoned
  }
  HMODULE library = LoadLibraryA("secmodule.dll");
  if (library == nullptr) return 101;
  std::uint32_t handle = 0;
  if (Export<ImportFn>(library, "SM_ImportDeviceHandle")(3, &handle) != SM_OK) return 102;
  const int seen = *InstanceCounter(library);
  Export<HandleFn>(library, "SM_CloseSecModule")(handle);
  FreeLibrary(library);
  return seen;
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

  std::uint32_t channel = 0;
  ASSERT_EQ(getDeviceHandle_(handle, &channel), SM_OK) << "open until the removal";
  ASSERT_TRUE(ReportRemoval());
  EXPECT_EQ(WaitForSingleObject(removed, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(getDeviceHandle_(handle, &channel), SM_E_NOT_OPEN);
  EXPECT_EQ(logout_(handle), SM_E_NOT_OPEN);
  EXPECT_EQ(close_(handle), SM_OK);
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

// Two processes count in and out through the one shared section: the
// second sees 2 while its module is open, the first sees 1 again after the
// second has closed and 0 after its own close.
TEST_F(ModuleTest, TwoProcessesCountInAndOutThroughTheSharedSection) {
  volatile std::int32_t* counter = InstanceCounter(library_);
  ASSERT_NE(counter, nullptr);
  ASSERT_EQ(*counter, 0);
  std::uint32_t handle = 0;
  ASSERT_EQ(import_(5, &handle), SM_OK);
  EXPECT_EQ(*counter, 1);
  EXPECT_EQ(RunChild("count"), 2u);
  EXPECT_EQ(*counter, 1);
  EXPECT_EQ(close_(handle), SM_OK);
  EXPECT_EQ(*counter, 0);
}

// One removal reaches the modules of two processes: the driver sets the
// one registered event (the first process's handle of the named event),
// which is the object the second process's watcher waits on too.
TEST_F(ModuleTest, RemovalReachesModulesInTwoProcesses) {
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, kChildReadyName);
  HANDLE removed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(ready, nullptr);
  ASSERT_NE(removed, nullptr);
  std::uint32_t handle = 0;
  ASSERT_EQ(import_(8, &handle), SM_OK);
  ASSERT_EQ(setRemoveEvent_(handle, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(removed))), SM_OK);
  HANDLE child = StartChild("removal");
  ASSERT_NE(child, nullptr);
  // The child's module is open and its event stored (or the child failed).
  const HANDLE childOrReady[2] = {ready, child};
  ASSERT_EQ(WaitForMultipleObjects(2, childOrReady, FALSE, INFINITE), WAIT_OBJECT_0) << "child ended early";
  std::uint32_t channel = 0;
  ASSERT_EQ(getDeviceHandle_(handle, &channel), SM_OK) << "open until the removal";
  ASSERT_TRUE(ReportRemoval());
  EXPECT_EQ(WaitForSingleObject(removed, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(getDeviceHandle_(handle, &channel), SM_E_NOT_OPEN);
  EXPECT_EQ(EndOf(child), 0u) << "the child's module saw no removal, or stayed open";
  EXPECT_EQ(close_(handle), SM_OK);
  CloseHandle(removed);
  CloseHandle(ready);
}

// A process that died holding the counter mutex does not lock the others
// out: its abandoned mutex counts as acquired.
TEST_F(ModuleTest, TheMutexOfAProcessThatDiedHoldingItIsTaken) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "0123456789-TARNOUSB");  // keeps the object alive
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(RunChild("abandon"), 0u);
  std::uint32_t handle = 0;
  EXPECT_EQ(import_(6, &handle), SM_OK);
  EXPECT_EQ(*InstanceCounter(library_), 1);
  EXPECT_EQ(close_(handle), SM_OK);
  EXPECT_EQ(*InstanceCounter(library_), 0);
  CloseHandle(mutex);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && argv[1][0] != '-') return Child(argv[1]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
