// The module lifecycle through the exports, against the scripted device:
// opening and closing, adopting a channel, removal across modules and
// processes, instance counting and the single registration.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "devsvc/device_directory.h"
#include "devsvc/named_event.h"
#include "platform/linux/object_files.h"
#include "probe_client.h"
#include "secmodule/secmodule.h"
#include "support/inotify_instances.h"
#include "support/scripted_device.h"
#include "support/temp_device_dir.h"

extern char** environ;

namespace {

using sm::test::Probe;

using sm::test::Frame;
using sm::test::Reply;
using sm::test::Request;
using sm::test::ScriptedDevice;

constexpr const char* kRemovalEvent = "Global\\TARNOUSB-123456789";

// Entries of a /proc directory; with `skipSockets`, descriptors that are
// sockets do not count.
std::size_t CountEntries(const char* dir, bool skipSockets = false) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (skipSockets) {
        char target[64] = {};
        const std::string link = std::string(dir) + "/" + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:", 7) == 0) continue;
      }
      ++n;
    }
    closedir(d);
  }
  return n;
}

// The test's view of the resources a module holds besides its connection
// (the scripted device's sockets live in this process too, and close on
// their own schedule; that the library closed its end is checked through
// the device instead).
struct Resources {
  std::size_t files = CountEntries("/proc/self/fd", true);
  std::size_t threads = CountEntries("/proc/self/task");
  bool operator==(const Resources&) const = default;
};

// The resources now, once the kernel has reaped threads that were joined:
// pthread_join returns when a thread has let go of its memory, a moment
// before the kernel drops its /proc entry. Gives up after a bounded number
// of looks and returns what it sees then.
Resources SettledResources(const Resources& expected) {
  Resources now;
  for (int i = 0; i < 10000 && now.threads > expected.threads; ++i) {
    std::this_thread::yield();
    now = Resources();
  }
  return now;
}

std::uint16_t FrameCode(const Request& r) {
  return r.input.size() >= 2 ? static_cast<std::uint16_t>(r.input[0] | r.input[1] << 8) : 0xFFFF;
}

class LifecycleTest : public ::testing::Test {
 protected:
  LifecycleTest() {
    // A small token: every open request gets the next channel number, every
    // close request is accepted. Tests override it where they need to.
    device_.SetHandler([this](const Request& r) -> std::optional<Reply> {
      if (r.code != sm::test::kCodeExchange || !scriptOpens_) return std::nullopt;
      if (FrameCode(r) == 0) {
        const std::uint16_t channel = nextChannel_++;
        return Reply::Ok(Frame(0, 2, {static_cast<std::uint8_t>(channel), static_cast<std::uint8_t>(channel >> 8)}));
      }
      return std::nullopt;
    });
  }

  std::uint32_t Open() {
    std::uint32_t handle = 0;
    EXPECT_EQ(SM_OpenSecModule(&handle, 0, 0), SM_OK);
    EXPECT_NE(handle, 0u);
    return handle;
  }

  std::vector<Request> Exchanges() const {
    std::vector<Request> out;
    for (const Request& r : device_.Requests()) {
      if (r.code == sm::test::kCodeExchange) out.push_back(r);
    }
    return out;
  }

  std::int32_t InstanceCounter() {
    sm::platform::linux_backend::SharedSegment segment;
    if (segment.Open(dir_.path(), "TARNO012", 260) != 0) return -1;
    std::uint64_t held = 0;
    using sm::platform::linux_backend::kCounterFirstSlot;
    using sm::platform::linux_backend::kCounterSlotCount;
    if (sm::platform::linux_backend::CountHeldSlots(segment.fd(), kCounterFirstSlot, kCounterSlotCount, held) != 0) return -1;
    return static_cast<std::int32_t>(held);
  }

  static std::uint64_t ReadEvent(int fd) {
    std::uint64_t count = 0;
    return read(fd, &count, sizeof count) == sizeof count ? count : 0;
  }

  sm::test::TempDeviceDir dir_;
  ScriptedDevice device_{dir_.path()};
  std::atomic<bool> scriptOpens_{true};
  std::atomic<std::uint16_t> nextChannel_{7};
};

TEST_F(LifecycleTest, OpenAndCloseSendTheirFramesAndOneRegistration) {
  std::uint32_t handle = 0;
  // Only the low 16 bits of each open word travel.
  ASSERT_EQ(SM_OpenSecModule(&handle, 0x10003, 0xFFFF0004), SM_OK);
  std::uint32_t channel = 0;
  ASSERT_EQ(SM_GetDeviceHandle(handle, &channel), SM_OK);
  EXPECT_EQ(channel, 7u);
  EXPECT_EQ(SM_CloseSecModule(handle), SM_OK);
  EXPECT_EQ(SM_GetDeviceHandle(handle, &channel), SM_E_NOT_OPEN) << "a closed handle is dead";

  const std::vector<Request> log = device_.Requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].code, sm::test::kCodeRegister);
  EXPECT_EQ(log[0].InputString(), kRemovalEvent);
  EXPECT_EQ(log[1].code, sm::test::kCodeExchange);
  EXPECT_EQ(log[1].input, (std::vector<std::uint8_t>{0, 0, 3, 0, 4, 0}));
  EXPECT_EQ(log[1].outLength, 6u);
  EXPECT_EQ(log[2].input, (std::vector<std::uint8_t>{1, 0, 7, 0}));
  EXPECT_EQ(log[2].outLength, 4u);
  EXPECT_EQ(log[3].code, sm::test::kCodeUnregister);
  EXPECT_EQ(log[3].InputString(), kRemovalEvent);
  EXPECT_EQ(InstanceCounter(), 0);
}

TEST_F(LifecycleTest, FailedOpenReturnsItsStatusAndLeavesNothingBehind) {
  struct Case {
    const char* what;
    Reply reply;
    std::uint16_t expected;
    std::size_t recoveryRequests;
  };
  const std::vector<Case> cases = {
      {"length word 4 instead of 2", Reply::Ok(Frame(0, 4, {7, 0})), SM_E_RESPONSE_LENGTH, 0},
      {"more output than offered breaks the connection", Reply::Ok(Frame(0, 2, {7, 0, 0, 0})), SM_E_EXCHANGE, 0},
      {"token status", Reply::Ok(Frame(0x6A82, 0)), 0x6A82, 0},
      {"status matching 0xC063 stays unmapped", Reply::Ok(Frame(0xC063, 0)), 0xC063, 0},
      {"transfer fault", Reply::Error(sm::test::kErrorIo), SM_E_EXCHANGE, 5},
      {"reply without a ResponseHeader", Reply::Ok({0, 0}), SM_E_EXCHANGE, 5},
      {"connection closed", Reply::Close(), SM_E_EXCHANGE, 0},
  };
  scriptOpens_ = false;
  // Warm up whatever the process sets up once (thread stacks, OpenSSL).
  device_.Push(Reply::Ok(Frame(0, 2, {1, 0})));
  SM_CloseSecModule(Open());

  // The scripted device lives in this process too: let it see the library
  // close its end of the last connection (unless the device closed it
  // itself) before descriptors are counted.
  auto settled = [&](bool libraryCloses) {
    if (libraryCloses) {
      EXPECT_TRUE(device_.WaitForPeerClose(device_.Requests().back().connection));
    }
  };
  bool lastClosedByLibrary = true;
  for (const Case& c : cases) {
    settled(lastClosedByLibrary);
    lastClosedByLibrary = !c.reply.closeInstead;
    const Resources before;
    const std::size_t logged = device_.RequestCount();
    device_.Push(c.reply);
    std::uint32_t handle = 0xDEAD;
    EXPECT_EQ(SM_OpenSecModule(&handle, 0, 0), c.expected) << c.what;
    EXPECT_EQ(handle, 0u) << c.what;
    settled(lastClosedByLibrary);
    EXPECT_EQ(SettledResources(before), before) << c.what << ": descriptors or threads left behind";
    EXPECT_EQ(InstanceCounter(), 0) << c.what;

    const std::vector<Request> log = device_.Requests();
    std::size_t recovery = 0;
    for (std::size_t i = logged; i < log.size(); ++i) {
      recovery += log[i].code == sm::test::kCodeResetChannel || log[i].code == sm::test::kCodeResetPipe;
    }
    // Over a closed connection the recovery requests cannot go out at all.
    EXPECT_EQ(recovery, c.recoveryRequests) << c.what;
  }
}

TEST_F(LifecycleTest, NoDeviceServiceMeansOpeningFails) {
  device_.Remove();
  const Resources before;
  std::uint32_t handle = 0xDEAD;
  EXPECT_EQ(SM_OpenSecModule(&handle, 0, 0), SM_E_OPEN_FAILED);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(SettledResources(before), before);
  EXPECT_EQ(InstanceCounter(), 0) << "a module that was never counted in is not counted out";
}

TEST_F(LifecycleTest, RefusedRegistrationFailsTheOpen) {
  device_.FailControl(sm::test::kCodeRegister, sm::test::kErrorInvalid);
  std::uint32_t handle = 0;
  EXPECT_EQ(SM_OpenSecModule(&handle, 0, 0), SM_E_OPEN_FAILED);
  EXPECT_EQ(InstanceCounter(), 0);
  EXPECT_TRUE(Exchanges().empty()) << "no open request after a refused registration";
}

TEST_F(LifecycleTest, RecoverySequenceSendsFiveRequestsAndStopsAtAFailure) {
  for (bool failPipe1 : {false, true}) {
    if (failPipe1) device_.FailControl(sm::test::kCodeResetPipe, sm::test::kErrorIo, 1);
    const std::size_t logged = device_.RequestCount();
    scriptOpens_ = false;
    device_.Push(Reply::Error(sm::test::kErrorIo));
    std::uint32_t handle = 0;
    ASSERT_EQ(SM_OpenSecModule(&handle, 0, 0), SM_E_EXCHANGE);

    std::vector<std::pair<std::uint32_t, std::uint32_t>> recovery;
    const std::vector<Request> log = device_.Requests();
    for (std::size_t i = logged; i < log.size(); ++i) {
      if (log[i].code == sm::test::kCodeResetChannel || log[i].code == sm::test::kCodeResetPipe) {
        recovery.emplace_back(log[i].code, log[i].InputU32().value_or(0xFFFFFFFF));
      }
    }
    using P = std::pair<std::uint32_t, std::uint32_t>;
    const std::uint32_t ch = sm::test::kCodeResetChannel, pipe = sm::test::kCodeResetPipe;
    if (failPipe1) {
      EXPECT_EQ(recovery, (std::vector<P>{{ch, 0}, {pipe, 0}, {pipe, 1}}));
    } else {
      EXPECT_EQ(recovery, (std::vector<P>{{ch, 0}, {pipe, 0}, {pipe, 1}, {pipe, 2}, {pipe, 3}}));
    }
  }
}

TEST_F(LifecycleTest, ImportAdoptsTheChannelAndClosesWithoutACloseRequest) {
  const std::uint32_t first = Open();
  std::uint32_t channel = 0;
  ASSERT_EQ(SM_GetDeviceHandle(first, &channel), SM_OK);

  std::uint32_t second = 0;
  ASSERT_EQ(SM_ImportDeviceHandle(channel | 0xABCD0000, &second), SM_OK);
  std::uint32_t adopted = 0;
  ASSERT_EQ(SM_GetDeviceHandle(second, &adopted), SM_OK);
  EXPECT_EQ(adopted, channel);
  EXPECT_TRUE(device_.WaitForConnections(2)) << "an import has a connection of its own";

  const std::size_t exchanges = Exchanges().size();
  EXPECT_EQ(SM_CloseSecModule(second), SM_OK);
  EXPECT_EQ(Exchanges().size(), exchanges) << "closing an imported module sends no close request";
  ASSERT_EQ(SM_GetDeviceHandle(first, &adopted), SM_OK) << "the first module keeps its channel";

  EXPECT_EQ(SM_CloseSecModule(first), SM_OK);
  const std::vector<Request> frames = Exchanges();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().input, (std::vector<std::uint8_t>{1, 0, static_cast<std::uint8_t>(channel), 0}));
  EXPECT_EQ(device_.Registrations(), 1u);
  EXPECT_EQ(device_.Unregistrations(), 1u);
}

TEST_F(LifecycleTest, ImportOfChannelZeroGivesAModuleThatIsNotOpen) {
  std::uint32_t handle = 0;
  ASSERT_EQ(SM_ImportDeviceHandle(0, &handle), SM_OK);
  std::uint32_t channel = 0xFFFF;
  EXPECT_EQ(SM_GetDeviceHandle(handle, &channel), SM_E_NOT_OPEN);
  EXPECT_EQ(channel, 0xFFFFu) << "nothing written when not open";
  EXPECT_EQ(SM_StopCurrentTask(handle), SM_E_NOT_OPEN);
  EXPECT_EQ(SM_CloseSecModule(handle), SM_OK);
}

TEST_F(LifecycleTest, ModuleIsDestroyedEvenWhenTheTokenRefusesTheClose) {
  const std::uint32_t handle = Open();
  device_.Push(Reply::Ok(Frame(0x6985, 0)));
  // The close's result is not used; the module is destroyed anyway.
  EXPECT_EQ(SM_CloseSecModule(handle), SM_OK);
  EXPECT_EQ(device_.Unregistrations(), 1u);
}

TEST_F(LifecycleTest, RemoveEventRegistrationRules) {
  const std::uint32_t handle = Open();
  const int stored = eventfd(0, EFD_CLOEXEC);
  const int other = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  EXPECT_EQ(SM_UnsetRemoveEvent(handle, 0), SM_OK) << "none stored: unsetting none succeeds";
  ASSERT_EQ(SM_SetRemoveEvent(handle, static_cast<std::uint32_t>(stored)), SM_OK);
  EXPECT_EQ(SM_UnsetRemoveEvent(handle, static_cast<std::uint32_t>(other)), SM_E_NOT_OPEN);

  device_.Remove();
  EXPECT_EQ(ReadEvent(stored), 1u) << "the stored event is kept and signalled";
  EXPECT_EQ(ReadEvent(other), 0u) << "the event that was refused is never signalled";
  EXPECT_EQ(SM_CloseSecModule(handle), SM_OK);
  close(stored);
  close(other);
}

TEST_F(LifecycleTest, RemovalReachesEveryModuleOfEveryProcessOnce) {
  const std::uint32_t a = Open();
  const std::uint32_t b = Open();
  Probe probe;
  unsigned probeStatus = 1, probeHandle = 0;
  ASSERT_EQ(std::sscanf(probe.Ask("open 0 0").c_str(), "%u %u", &probeStatus, &probeHandle), 2);
  ASSERT_EQ(probeStatus, 0u);
  ASSERT_EQ(probe.Ask("watch " + std::to_string(probeHandle)), "0");
  EXPECT_EQ(device_.Registrations(), 1u) << "one registration serves every module of every process";
  EXPECT_EQ(InstanceCounter(), 3);

  const int eventA = eventfd(0, EFD_CLOEXEC);
  const int eventB = eventfd(0, EFD_CLOEXEC);
  ASSERT_EQ(SM_SetRemoveEvent(a, static_cast<std::uint32_t>(eventA)), SM_OK);
  ASSERT_EQ(SM_SetRemoveEvent(b, static_cast<std::uint32_t>(eventB)), SM_OK);

  device_.Remove();
  EXPECT_EQ(ReadEvent(eventA), 1u);
  EXPECT_EQ(ReadEvent(eventB), 1u);
  EXPECT_EQ(probe.Ask("removed"), "removed 1");

  std::uint32_t channel = 0;
  EXPECT_EQ(SM_GetDeviceHandle(a, &channel), SM_E_NOT_OPEN);
  EXPECT_EQ(SM_GetDeviceHandle(b, &channel), SM_E_NOT_OPEN);
  EXPECT_EQ(SM_StopCurrentTask(a), SM_E_NOT_OPEN);

  // A remove event stored after the removal is never signalled.
  const int late = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  EXPECT_EQ(SM_SetRemoveEvent(a, static_cast<std::uint32_t>(late)), SM_OK);

  device_.Insert();
  const std::size_t requests = device_.RequestCount();
  EXPECT_EQ(SM_CloseSecModule(a), SM_OK);
  EXPECT_EQ(SM_CloseSecModule(b), SM_OK);
  EXPECT_EQ(probe.Ask("close " + std::to_string(probeHandle)), "0");
  EXPECT_EQ(device_.RequestCount(), requests) << "closing after a removal sends nothing";
  std::uint64_t count = 0;
  EXPECT_EQ(read(late, &count, sizeof count), -1);
  for (int fd : {eventA, eventB, late}) close(fd);

  // Every holder has let go: the next module starts afresh.
  const std::uint32_t fresh = Open();
  EXPECT_EQ(SM_GetDeviceHandle(fresh, &channel), SM_OK);
  SM_CloseSecModule(fresh);
}

// Many modules of one process watch the removal event through one inotify
// instance, and whichever watcher reads the instance's notice must pass it
// on to all the others. The event is set the way a device service sets it
// (the word stored, its descriptor closed) while the connections stay up, so
// only the event can tell the watchers; meanwhile another thread keeps
// touching the event's file, so the watchers are busy draining notices when
// the set comes. Every cycle, every module's remove event fires once.
TEST_F(LifecycleTest, ModulesShareOneInotifyInstanceAndEveryWatcherHearsEachRemovalOnce) {
  constexpr int kModules = 12;
  constexpr int kCycles = 8;
  const std::size_t before = sm::test::InotifyInstances();
  const std::string eventFile = sm::devsvc::ObjectPath(dir_.path(), kRemovalEvent).string();
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    std::vector<std::uint32_t> modules;
    std::vector<int> events;
    for (int i = 0; i < kModules; ++i) {
      modules.push_back(Open());
      events.push_back(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      ASSERT_EQ(SM_SetRemoveEvent(modules.back(), static_cast<std::uint32_t>(events.back())), SM_OK);
    }
    EXPECT_EQ(sm::test::InotifyInstances(), before + 1) << kModules << " modules, one inotify instance";

    std::atomic<bool> noisy{true};
    std::thread noise([&] {
      while (noisy.load()) utimensat(AT_FDCWD, eventFile.c_str(), nullptr, 0);
    });
    std::string reason;
    ASSERT_EQ(sm::devsvc::SetNamedEvent(dir_.path(), kRemovalEvent, reason), sm::devsvc::EventOutcome::kSet) << reason;
    for (int i = 0; i < kModules; ++i) {
      pollfd p{events[static_cast<std::size_t>(i)], POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 10000), 1) << "module " << i << " heard no removal";
    }
    noisy = false;
    noise.join();

    std::uint32_t channel = 0;
    for (std::uint32_t m : modules) EXPECT_EQ(SM_GetDeviceHandle(m, &channel), SM_E_NOT_OPEN);
    for (std::uint32_t m : modules) EXPECT_EQ(SM_CloseSecModule(m), SM_OK);
    for (int i = 0; i < kModules; ++i) {
      EXPECT_EQ(ReadEvent(events[static_cast<std::size_t>(i)]), 1u) << "module " << i << ": one notice";
      close(events[static_cast<std::size_t>(i)]);
    }
  }
  EXPECT_EQ(sm::test::InotifyInstances(), before) << "the instance goes with the last module";
}

// How a connection ends decides whether it is a removal. The device closing
// it is one: by the time the failed call returns, the remove event has fired
// (once) and the module is not open. A reply that breaks the wire rules
// makes the library shut the connection itself, which is not: no remove
// event, and the process's other modules go on working.
TEST_F(LifecycleTest, TheDeviceEndingTheConnectionIsARemovalABrokenReplyIsNot) {
  struct Case {
    const char* name;
    Reply reply;
    bool removal;
  };
  const Case cases[] = {
      {"the device closes the connection", Reply::Close(), true},
      {"a reply for no request in flight", Reply{.output = Frame(0, 4, {1, 2, 3, 4}), .tag = 0x7777}, false},
      {"a reply longer than offered", Reply{.output = Frame(0, 0), .lengthField = 4000}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t module = Open();
    const std::uint32_t other = Open();
    const int event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_EQ(SM_SetRemoveEvent(module, static_cast<std::uint32_t>(event)), SM_OK);
    device_.Push(c.reply);
    std::uint32_t status = 0, channel = 0;
    EXPECT_EQ(SM_GetSecModuleStatus(module, &status), SM_E_EXCHANGE);
    EXPECT_EQ(ReadEvent(event), c.removal ? 1u : 0u) << "the remove event when the failed call returns";
    if (c.removal) {
      EXPECT_EQ(SM_GetDeviceHandle(module, &channel), SM_E_NOT_OPEN);
    } else {
      // (The script's default answer has no status data: 30, not 0.)
      const std::size_t before = Exchanges().size();
      EXPECT_EQ(SM_GetSecModuleStatus(other, &status), SM_E_RESPONSE_LENGTH);
      EXPECT_EQ(Exchanges().size(), before + 1) << "another module of the process is held back";
    }
    EXPECT_EQ(SM_CloseSecModule(module), SM_OK);
    EXPECT_EQ(ReadEvent(event), 0u) << "signalled again";
    EXPECT_EQ(SM_CloseSecModule(other), SM_OK);
    close(event);
  }
}

TEST_F(LifecycleTest, CountingAcrossProcessesRegistersOnceAndUnregistersOnce) {
  Probe probe;
  unsigned status = 1, remote = 0;
  ASSERT_EQ(std::sscanf(probe.Ask("open 0 0").c_str(), "%u %u", &status, &remote), 2);
  ASSERT_EQ(status, 0u);
  const std::uint32_t local = Open();
  EXPECT_EQ(InstanceCounter(), 2);
  EXPECT_EQ(device_.Registrations(), 1u);

  // The channel of one process can be adopted by another.
  unsigned channelStatus = 1, channel = 0;
  ASSERT_EQ(std::sscanf(probe.Ask("channel " + std::to_string(remote)).c_str(), "%u %u", &channelStatus, &channel), 2);
  std::uint32_t adopted = 0;
  ASSERT_EQ(SM_ImportDeviceHandle(channel, &adopted), SM_OK);
  EXPECT_EQ(InstanceCounter(), 3);
  EXPECT_EQ(SM_CloseSecModule(adopted), SM_OK);

  EXPECT_EQ(probe.Ask("close " + std::to_string(remote)), "0");
  EXPECT_EQ(InstanceCounter(), 1);
  EXPECT_EQ(device_.Unregistrations(), 0u);
  EXPECT_EQ(SM_CloseSecModule(local), SM_OK);
  EXPECT_EQ(InstanceCounter(), 0);
  EXPECT_EQ(device_.Unregistrations(), 1u);
}

TEST_F(LifecycleTest, AKilledProcessHoldingTheCounterMutexBlocksNobody) {
  {
    Probe probe;
    ASSERT_EQ(probe.Ask("holdmutex"), "held");
    probe.Kill();
  }
  const std::uint32_t handle = Open();
  EXPECT_EQ(SM_CloseSecModule(handle), SM_OK);
}

// A process that dies counted in stops counting at once: the last live
// module still withdraws the registration, and no dead module keeps the
// count from returning to 0.
TEST_F(LifecycleTest, AKilledProcessStopsCountingAndTheLastLiveModuleUnregisters) {
  const std::uint32_t local = Open();
  {
    Probe probe;
    unsigned status = 1, remote = 0;
    ASSERT_EQ(std::sscanf(probe.Ask("open 0 0").c_str(), "%u %u", &status, &remote), 2);
    ASSERT_EQ(status, 0u);
    EXPECT_EQ(InstanceCounter(), 2);
    probe.Kill();
  }
  EXPECT_EQ(InstanceCounter(), 1) << "the killed process's module no longer counts";
  EXPECT_EQ(SM_CloseSecModule(local), SM_OK);
  EXPECT_EQ(InstanceCounter(), 0);
  EXPECT_EQ(device_.Registrations(), 1u);
  EXPECT_EQ(device_.Unregistrations(), 1u);
  EXPECT_TRUE(device_.RegisteredEvents().empty()) << "no registration is left behind";
}

// After a removal the device has forgotten the registration; once every
// live module has closed, a module opened after the insertion registers
// again and hears the next removal, although a process that was counted in
// died meanwhile without counting out. The shared segment lives while any
// process holds it, not only while modules are open: here the test holds it
// throughout, so nothing is started afresh when the last module closes.
TEST_F(LifecycleTest, AfterAKilledProcessAndARemovalALaterModuleRegistersAndHearsTheNextRemoval) {
  sm::platform::linux_backend::SharedSegment held;
  ASSERT_EQ(held.Open(dir_.path(), "TARNO012", 260), 0);
  const std::uint32_t local = Open();
  {
    Probe probe;
    unsigned status = 1, remote = 0;
    ASSERT_EQ(std::sscanf(probe.Ask("open 0 0").c_str(), "%u %u", &status, &remote), 2);
    ASSERT_EQ(status, 0u);
    probe.Kill();
  }
  device_.Remove();
  device_.Insert();
  EXPECT_EQ(SM_CloseSecModule(local), SM_OK);

  Probe later;
  unsigned status = 1, remote = 0;
  ASSERT_EQ(std::sscanf(later.Ask("open 0 0").c_str(), "%u %u", &status, &remote), 2);
  ASSERT_EQ(status, 0u);
  ASSERT_EQ(later.Ask("watch " + std::to_string(remote)), "0");
  // Without a registration the wait below would never end.
  ASSERT_EQ(device_.Registrations(), 2u) << "the module opened after the insertion registers again";
  ASSERT_EQ(device_.RegisteredEvents(), std::vector<std::string>{kRemovalEvent});
  device_.Remove();
  EXPECT_EQ(later.Ask("removed"), "removed 1");
  EXPECT_EQ(later.Ask("close " + std::to_string(remote)), "0");
}

// A process that dies while its module is the only one counted in leaves
// its registration with the device; the next module withdraws it before it
// registers, so the device keeps one, and none once that module closes.
TEST_F(LifecycleTest, ARegistrationLeftByAKilledLastModuleIsWithdrawnBeforeTheNextOne) {
  {
    Probe probe;
    unsigned status = 1, remote = 0;
    ASSERT_EQ(std::sscanf(probe.Ask("open 0 0").c_str(), "%u %u", &status, &remote), 2);
    ASSERT_EQ(status, 0u);
    probe.Kill();
  }
  ASSERT_EQ(device_.RegisteredEvents().size(), 1u);
  const std::uint32_t local = Open();
  EXPECT_EQ(device_.RegisteredEvents(), std::vector<std::string>{kRemovalEvent}) << "exactly one registration";
  EXPECT_EQ(SM_CloseSecModule(local), SM_OK);
  EXPECT_TRUE(device_.RegisteredEvents().empty());
}

}  // namespace
