// The model of tests/module/lifecycle_model.h under Wine: sm_probe.exe
// processes started with CreateProcess and ended with TerminateProcess
// (also while one holds the counter mutex), against the test driver and
// its scripted peer (wintest/). A removal pulls the token and puts it back
// in one step (the peer's own control request), since a removed token
// leaves no connection to put it back through. The registrations are the
// driver's, read with its own control request.
//
// Also the sequences that lost removal notices while a dead process kept
// the count up. SM_WIN32_MODEL_SEQUENCES sets the number of random
// sequences (default 24), SM_WIN32_MODEL_FIRST_SEED the first seed.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device_script.h"
#include "module/lifecycle_model.h"
#include "shared_section.h"
#include "support/child_process.h"

namespace {

namespace model = sm::test::model;

// sm_probe.exe, beside this program, with its standard input and output on
// pipes of ours.
class Win32Probe : public model::ProbeProcess {
 public:
  Win32Probe() { EXPECT_TRUE(probe_.started()) << "sm_probe.exe: error " << GetLastError(); }
  // The probe leaves at "quit" (or at the end of its input, which the
  // ChildProcess closes before it waits).
  ~Win32Probe() override { probe_.Send("quit"); }

  void Send(const std::string& command) override { probe_.Send(command); }
  std::string Receive() override {
    std::string line;
    return probe_.ReadLine(line) ? line : "eof";
  }
  void Kill() override { probe_.Kill(); }

 private:
  sm::test::ChildProcess probe_{"sm_probe.exe"};
};

// One control request on a connection of its own (a removal closes the
// connection it travels on). False when it fails or gives less output than
// `output` holds.
bool Control(std::uint32_t code, std::vector<std::uint8_t>& output) {
  HANDLE device = CreateFileA("\\\\.\\trnusb-0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (device == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD returned = 0;
  BOOL done = DeviceIoControl(device, code, nullptr, 0, output.empty() ? nullptr : output.data(),
                              static_cast<DWORD>(output.size()), &returned, &overlapped);
  if (!done && GetLastError() == ERROR_IO_PENDING) done = GetOverlappedResult(device, &overlapped, &returned, TRUE);
  CloseHandle(overlapped.hEvent);
  CloseHandle(device);
  return done && returned == output.size();
}

class Win32Platform : public model::ModelPlatform {
 public:
  explicit Win32Platform(HMODULE library) : counter_(sm::test::InstanceCounter(library)) {
    // Registrations earlier programs left in the driver go with a removal.
    Remove();
  }

  std::unique_ptr<model::ProbeProcess> StartProbe() override { return std::make_unique<Win32Probe>(); }
  bool inserted() const override { return true; }
  void Remove() override {
    // Answered with ENODEV once every connection has had the removal notice.
    std::vector<std::uint8_t> none;
    Control(sm::wintest::kCodeRemoveToken, none);
  }
  void Insert() override {}
  std::size_t Registrations() override {
    std::vector<std::uint8_t> count(4);
    if (!Control(sm::wintest::kCodeCountRegistrations, count)) return ~std::size_t{0};
    std::uint32_t n = 0;
    std::memcpy(&n, count.data(), sizeof n);
    return n;
  }
  std::uint64_t CountedIn() override { return counter_ != nullptr ? static_cast<std::uint64_t>(*counter_) : ~0ull; }
  // A killed process has ended once Kill returns; its record is dropped at
  // the next look of the library, which only a library call makes.
  void Settle(std::size_t) override {}
  const char* name() const override { return "the removal event object"; }

 private:
  volatile std::int32_t* counter_;
};

class LifecycleModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps TARNO012 mapped between the probes' lives, as any application
    // that has the library loaded does.
    library_ = LoadLibraryA("secmodule.dll");
    ASSERT_NE(library_, nullptr);
    platform_ = std::make_unique<Win32Platform>(library_);
    ASSERT_EQ(platform_->Registrations(), 0u);
  }
  void TearDown() override {
    platform_.reset();
    if (library_ != nullptr) FreeLibrary(library_);
  }

  HMODULE library_ = nullptr;
  std::unique_ptr<Win32Platform> platform_;
  model::Figures figures_;
};

// A process killed while counted in no longer counts: the last live module
// withdraws the registration.
TEST_F(LifecycleModelTest, AKilledProcessStopsCountingAndTheLastLiveModuleUnregisters) {
  model::Model m(*platform_, figures_);
  ASSERT_NO_FATAL_FAILURE(m.Open(0));
  ASSERT_NO_FATAL_FAILURE(m.Open(1));
  ASSERT_NO_FATAL_FAILURE(m.Kill(0, false));
  ASSERT_NO_FATAL_FAILURE(m.Close(1, 0));
  EXPECT_EQ(platform_->Registrations(), 0u) << "the driver saw the unregistration";
}

// After a process died counted in and the token went out and back, the
// next first module registers again, and the next removal reaches every
// module.
TEST_F(LifecycleModelTest, AfterAKilledProcessAndARemovalTheNextRemovalReachesEveryModule) {
  model::Model m(*platform_, figures_);
  ASSERT_NO_FATAL_FAILURE(m.Open(0));
  ASSERT_NO_FATAL_FAILURE(m.Kill(0, true));
  ASSERT_NO_FATAL_FAILURE(m.Remove());
  ASSERT_NO_FATAL_FAILURE(m.Open(1));
  ASSERT_NO_FATAL_FAILURE(m.Open(2));
  ASSERT_NO_FATAL_FAILURE(m.CheckRegistrations());
  ASSERT_NO_FATAL_FAILURE(m.Remove());
  EXPECT_EQ(figures_.noticesExpected, 2u);
  EXPECT_EQ(figures_.noticesLost, 0u);
  EXPECT_EQ(m.OpenModules(), 0u) << "both were told and closed";
  EXPECT_EQ(platform_->Registrations(), 0u);
}

// One record of TARNO012 per process with modules counted in: process id,
// count, creation time (FILETIME, low word first), from offset 8, 15 of them.
// The records of further processes go to the mapping kOverflowName; the
// byte at offset 5 says whether any of those may be in use.
struct SectionRecord {
  std::uint32_t pid;
  std::uint32_t count;
  std::uint32_t createdLow;
  std::uint32_t createdHigh;
};
constexpr int kRecords = 15;
constexpr const wchar_t* kOverflowName = L"TARNO012.records";

volatile SectionRecord* Records(HMODULE library) {
  return reinterpret_cast<volatile SectionRecord*>(reinterpret_cast<volatile std::uint8_t*>(sm::test::InstanceCounter(library)) + 8);
}

volatile std::uint8_t* OverflowInUse(HMODULE library) {
  return reinterpret_cast<volatile std::uint8_t*>(sm::test::InstanceCounter(library)) + 5;
}

// Opens a module in `probe`: its status; its handle in `handle`.
unsigned Opened(model::ProbeProcess& probe, unsigned* handle = nullptr) {
  unsigned status = 1, h = 0;
  if (std::sscanf(probe.Ask("open 0 0").c_str(), "%u %u", &status, &h) != 2) return 0xFFFF;
  if (handle != nullptr) *handle = h;
  return status;
}

// After every probe has been killed: a registration may be left, and the
// next first module withdraws it before it makes its own.
void CheckTheNextFirstModuleCleansUp(Win32Platform& platform) {
  auto last = platform.StartProbe();
  unsigned handle = 0;
  ASSERT_EQ(Opened(*last, &handle), 0u);
  EXPECT_EQ(platform.CountedIn(), 1u);
  EXPECT_EQ(platform.Registrations(), 1u) << "the stale registration went before the new one";
  EXPECT_EQ(last->Ask("close " + std::to_string(handle)), "0");
  EXPECT_EQ(platform.Registrations(), 0u);
}

// The section has records for 15 processes; a 16th and a 17th process
// count through the overflow records, and a killed process stops counting
// wherever its record is.
TEST_F(LifecycleModelTest, ProcessesBeyondTheSectionsRecordsCountAndKilledOnesAreDropped) {
  constexpr int kProcesses = kRecords + 2;
  std::vector<std::unique_ptr<model::ProbeProcess>> probes;
  for (int i = 0; i < kProcesses; ++i) {
    probes.push_back(platform_->StartProbe());
    ASSERT_EQ(Opened(*probes.back()), 0u) << "process " << i + 1;
    ASSERT_EQ(platform_->CountedIn(), static_cast<std::uint64_t>(i + 1)) << "process " << i + 1;
  }
  ASSERT_EQ(Opened(*probes.back()), 0u) << "a second module of the 17th process";
  EXPECT_EQ(platform_->CountedIn(), static_cast<std::uint64_t>(kProcesses + 1));
  EXPECT_EQ(platform_->Registrations(), 1u);

  // The 16th (an overflow record) and the first (a section record) die;
  // the next look drops both, and a new process takes the free record.
  probes[kRecords]->Kill();
  probes[0]->Kill();
  auto extra = platform_->StartProbe();
  EXPECT_EQ(Opened(*extra), 0u);
  EXPECT_EQ(platform_->CountedIn(), static_cast<std::uint64_t>(kProcesses));
  // The 17th dies with its two modules.
  probes[kProcesses - 1]->Kill();
  EXPECT_EQ(Opened(*extra), 0u);
  EXPECT_EQ(platform_->CountedIn(), static_cast<std::uint64_t>(kProcesses - 1));

  for (std::size_t i = 1; i < kRecords; ++i) probes[i]->Kill();
  probes.clear();
  EXPECT_EQ(Opened(*extra), 0u);
  EXPECT_EQ(platform_->CountedIn(), 3u) << "only the live process's modules count";
  EXPECT_EQ(extra->Ask("quit"), "eof");
  EXPECT_EQ(platform_->Registrations(), 1u) << "left to the next first module";
  CheckTheNextFirstModuleCleansUp(*platform_);
}

// When the overflow mapping cannot be made (its name taken by another
// object, or by a mapping too small for the records), only a process that
// needs it fails to open, with 27: one that finds the section's records
// taken, or one that would have to count overflow records in use. The
// others count as before, and the mapping is made once the name is free.
TEST_F(LifecycleModelTest, WithoutTheOverflowMappingOnlyAProcessThatNeedsItFails) {
  struct Case {
    const char* what;
    HANDLE (*take)();
  };
  const Case cases[] = {
      {"an event of that name", [] { return CreateEventW(nullptr, TRUE, FALSE, kOverflowName); }},
      {"a mapping of 16 bytes",
       [] { return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, kOverflowName); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Before any process looks: each one opens the mapping at its first.
    HANDLE squatter = c.take();
    ASSERT_NE(squatter, nullptr) << "error " << GetLastError();
    ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "a process holds the mapping";
    std::vector<std::unique_ptr<model::ProbeProcess>> probes;
    for (int i = 0; i < kRecords; ++i) {
      probes.push_back(platform_->StartProbe());
      ASSERT_EQ(Opened(*probes.back()), 0u) << "process " << i + 1;
    }
    auto extra = platform_->StartProbe();
    EXPECT_EQ(Opened(*extra), 27u) << "no record left for a 16th process";
    EXPECT_EQ(platform_->CountedIn(), static_cast<std::uint64_t>(kRecords));
    EXPECT_EQ(Opened(*probes[0]), 0u) << "a process with a record in the section";
    EXPECT_EQ(platform_->CountedIn(), static_cast<std::uint64_t>(kRecords + 1));
    // As if processes that this one cannot see had overflow records.
    *OverflowInUse(library_) = 1;
    EXPECT_EQ(Opened(*probes[0]), 27u) << "it cannot count what it cannot see";
    EXPECT_EQ(platform_->CountedIn(), static_cast<std::uint64_t>(kRecords + 1));
    *OverflowInUse(library_) = 0;
    CloseHandle(squatter);
    EXPECT_EQ(Opened(*extra), 0u) << "the name is free again";
    EXPECT_EQ(platform_->CountedIn(), static_cast<std::uint64_t>(kRecords + 2));

    for (auto& p : probes) p->Kill();
    extra->Kill();
    CheckTheNextFirstModuleCleansUp(*platform_);
  }
}

// A record names its process by id and creation time: one whose id belongs
// to a running process created at another time is a dead one's whose id was
// given again, and stops counting; the running process's own record counts.
TEST_F(LifecycleModelTest, ARecordWhoseProcessIdWasReusedStopsCounting) {
  FILETIME created{}, exited{}, kernel{}, user{};
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user));
  struct Case {
    const char* what;
    std::uint32_t createdLow;
    std::uint64_t counted;  // after one more module in another process
  };
  const Case cases[] = {
      {"the id of this process, another creation time", created.dwLowDateTime + 1, 1},
      {"this process, its creation time", created.dwLowDateTime, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    volatile SectionRecord* records = Records(library_);
    ASSERT_EQ(platform_->CountedIn(), 0u);
    for (int i = 0; i < kRecords; ++i) ASSERT_EQ(records[i].pid, 0u) << "record " << i << " in use";
    records[3].count = 3;
    records[3].createdLow = c.createdLow;
    records[3].createdHigh = created.dwHighDateTime;
    records[3].pid = GetCurrentProcessId();
    auto probe = platform_->StartProbe();
    ASSERT_EQ(Opened(*probe), 0u);
    EXPECT_EQ(platform_->CountedIn(), c.counted);
    records[3].pid = 0;  // this process never counted through the library
    EXPECT_EQ(probe->Ask("quit"), "eof");
    auto sweeper = platform_->StartProbe();
    unsigned handle = 0;
    ASSERT_EQ(Opened(*sweeper, &handle), 0u);
    EXPECT_EQ(sweeper->Ask("close " + std::to_string(handle)), "0");
    EXPECT_EQ(platform_->Registrations(), 0u);
  }
}

TEST_F(LifecycleModelTest, RandomSequencesAcrossProcessesLoseNoNoticeAndLeaveNoRegistration) {
  const unsigned sequences = model::EnvOr("SM_WIN32_MODEL_SEQUENCES", 24);
  const unsigned first = model::EnvOr("SM_WIN32_MODEL_FIRST_SEED", 1);
  for (unsigned seed = first; seed < first + sequences && !HasFatalFailure(); ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    model::Model(*platform_, figures_, seed).Run();
  }
  figures_.Print("wine");
  model::CheckFigures(figures_, sequences);
}

}  // namespace
