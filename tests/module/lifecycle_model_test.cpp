// Counting in and out across processes, checked against a model: seeded
// random sequences over three sm_probe processes of open, import, close,
// SIGKILL (also while holding the counter mutex), removal and insertion,
// against the scripted device. The live processes follow the application
// rule: after a removal they close their modules before they open new ones
// (here at once, once they were told).
//
// Checked after every step: while any live module is counted in the device
// holds exactly one registration; at a removal every open module is told
// exactly once (its process's remove event counts one per module, and
// nothing more arrives once the modules are closed); a sequence ends with
// one more open and close in each live process, and then no registration is
// left behind. SM_MODEL_SEQUENCES sets the number of sequences (default 300),
// SM_MODEL_FIRST_SEED the first seed (default 1).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/object_files.h"
#include "probe_client.h"
#include "support/scripted_device.h"
#include "support/temp_device_dir.h"

namespace {

using sm::test::Frame;
using sm::test::Probe;
using sm::test::Reply;
using sm::test::Request;
using sm::test::ScriptedDevice;

constexpr const char* kRemovalEvent = "Global\\TARNOUSB-123456789";
constexpr int kProcesses = 3;
constexpr int kSteps = 40;

unsigned EnvOr(const char* name, unsigned fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : fallback;
}

struct Figures {
  unsigned sequences = 0;
  unsigned removals = 0;
  unsigned noticesExpected = 0;
  unsigned noticesLost = 0;     // modules open at a removal with no registration in place
  unsigned noticesExtra = 0;    // notices beyond one per module
  unsigned registrationsLeft = 0;
  unsigned kills = 0;
};

struct Process {
  std::unique_ptr<Probe> probe = std::make_unique<Probe>();
  std::vector<unsigned> modules;  // handles of its open modules
};

class Model {
 public:
  Model(unsigned seed, Figures& figures) : random_(seed), figures_(figures) {
    device_.SetHandler([this](const Request& r) -> std::optional<Reply> {
      if (r.code != sm::test::kCodeExchange || r.input.size() < 2 || (r.input[0] | r.input[1] << 8) != 0) {
        return std::nullopt;
      }
      const unsigned channel = nextChannel_++;
      return Reply::Ok(Frame(0, 2, {static_cast<std::uint8_t>(channel), static_cast<std::uint8_t>(channel >> 8)}));
    });
    processes_.resize(kProcesses);
  }

  void Run() {
    for (int step = 0; step < kSteps && !::testing::Test::HasFatalFailure(); ++step) {
      SCOPED_TRACE(testing::Message() << "step " << step);
      Step();
      CheckRegistrations();
    }
    if (::testing::Test::HasFatalFailure()) return;
    Finish();
  }

 private:
  std::size_t OpenModules() const {
    std::size_t n = 0;
    for (const Process& p : processes_) n += p.modules.size();
    return n;
  }

  Process& Any() { return processes_[std::uniform_int_distribution<int>(0, kProcesses - 1)(random_)]; }

  void Step() {
    const int choice = std::uniform_int_distribution<int>(0, 99)(random_);
    Process& p = Any();
    if (choice < 30) {
      if (device_.inserted()) Open(p);
    } else if (choice < 45) {
      if (device_.inserted()) Import(p);
    } else if (choice < 70) {
      if (!p.modules.empty()) {
        const std::size_t i = std::uniform_int_distribution<std::size_t>(0, p.modules.size() - 1)(random_);
        EXPECT_EQ(p.probe->Ask("close " + std::to_string(p.modules[i])), "0");
        p.modules.erase(p.modules.begin() + static_cast<std::ptrdiff_t>(i));
      }
    } else if (choice < 82) {
      // Half of the kills hit a process that holds the counter mutex.
      if (choice % 2 == 0) {
        ASSERT_EQ(p.probe->Ask("holdmutex"), "held");
      }
      p.probe->Kill();
      p = Process{};
      ++figures_.kills;
      Settle();
    } else if (choice < 92) {
      if (device_.inserted()) Remove();
    } else {
      device_.Insert();
    }
  }

  std::uint64_t CountedIn() {
    sm::platform::posix::SharedSegment segment;
    std::uint64_t held = 0;
    if (segment.Open(dir_.path(), "TARNO012", 260) != 0 ||
        sm::platform::posix::CountHeldSlots(segment.fd(), sm::platform::posix::kCounterFirstSlot,
                                            sm::platform::posix::kCounterSlotCount, held) != 0) {
      return ~std::uint64_t{0};
    }
    return held;
  }

  // The kernel drops a killed process's locks a moment after waitpid has
  // reported it (the last references to its files go after the process is
  // reaped), so the count is looked at until it agrees with the model.
  // Gives up after a bounded number of looks; the check then fails.
  void Settle() {
    for (int i = 0; i < 100000 && CountedIn() != OpenModules(); ++i) std::this_thread::yield();
    ASSERT_EQ(CountedIn(), OpenModules()) << "the killed process's modules stop counting";
  }

  void Watch(Process& p, unsigned handle) {
    ASSERT_EQ(p.probe->Ask("watch " + std::to_string(handle)), "0");
    p.modules.push_back(handle);
  }

  void Open(Process& p) {
    unsigned status = 1, handle = 0;
    ASSERT_EQ(std::sscanf(p.probe->Ask("open 0 0").c_str(), "%u %u", &status, &handle), 2);
    ASSERT_EQ(status, 0u);
    Watch(p, handle);
  }

  // Adopts the channel of a module of any live process.
  void Import(Process& p) {
    std::vector<std::pair<Process*, unsigned>> owners;
    for (Process& q : processes_) {
      for (unsigned h : q.modules) owners.emplace_back(&q, h);
    }
    if (owners.empty()) return;
    const auto& [owner, handle] = owners[std::uniform_int_distribution<std::size_t>(0, owners.size() - 1)(random_)];
    unsigned status = 1, channel = 0, adopted = 0;
    ASSERT_EQ(std::sscanf(owner->probe->Ask("channel " + std::to_string(handle)).c_str(), "%u %u", &status, &channel), 2);
    ASSERT_EQ(status, 0u);
    ASSERT_EQ(std::sscanf(p.probe->Ask("import " + std::to_string(channel)).c_str(), "%u %u", &status, &adopted), 2);
    ASSERT_EQ(status, 0u);
    Watch(p, adopted);
  }

  void Remove() {
    ++figures_.removals;
    const bool registered = !device_.RegisteredEvents().empty();
    device_.Remove();
    for (Process& p : processes_) {
      const unsigned expected = static_cast<unsigned>(p.modules.size());
      figures_.noticesExpected += expected;
      if (expected == 0) continue;
      if (!registered) figures_.noticesLost += expected;
      // Every module signals the process's event once; reads add up what
      // has arrived so far.
      unsigned told = 0;
      while (told < expected) {
        unsigned long long count = 0;
        ASSERT_EQ(std::sscanf(p.probe->Ask("removed").c_str(), "removed %llu", &count), 1);
        ASSERT_GT(count, 0u);
        told += static_cast<unsigned>(count);
      }
      // The application rule: close every module before opening new ones.
      for (unsigned h : p.modules) p.probe->Ask("close " + std::to_string(h));
      p.modules.clear();
      unsigned long long more = 0;
      ASSERT_EQ(std::sscanf(p.probe->Ask("unread").c_str(), "unread %llu", &more), 1);
      const unsigned extra = told - expected + static_cast<unsigned>(more);
      figures_.noticesExtra += extra;
      EXPECT_EQ(extra, 0u) << "each module is told once";
    }
  }

  void CheckRegistrations() {
    const std::vector<std::string> registered = device_.RegisteredEvents();
    if (OpenModules() > 0) {
      ASSERT_EQ(registered, std::vector<std::string>{kRemovalEvent}) << "one registration serves every module";
    } else {
      // A process killed as the last one counted in may leave its
      // registration, for the next first module to withdraw.
      ASSERT_LE(registered.size(), 1u);
    }
  }

  // Every live process opens and closes one more module, then closes all.
  void Finish() {
    device_.Insert();
    for (Process& p : processes_) {
      Open(p);
      for (unsigned h : p.modules) EXPECT_EQ(p.probe->Ask("close " + std::to_string(h)), "0");
      p.modules.clear();
    }
    const std::size_t left = device_.RegisteredEvents().size();
    figures_.registrationsLeft += static_cast<unsigned>(left);
    EXPECT_EQ(left, 0u) << "no registration is left behind";
    ++figures_.sequences;
  }

  std::mt19937 random_;
  Figures& figures_;
  sm::test::TempDeviceDir dir_;
  ScriptedDevice device_{dir_.path()};
  unsigned nextChannel_ = 7;
  std::vector<Process> processes_;
};

TEST(LifecycleModelTest, RandomSequencesAcrossProcessesLoseNoNoticeAndLeaveNoRegistration) {
  const unsigned sequences = EnvOr("SM_MODEL_SEQUENCES", 300);
  const unsigned first = EnvOr("SM_MODEL_FIRST_SEED", 1);
  Figures figures;
  for (unsigned seed = first; seed < first + sequences && !HasFatalFailure(); ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Model(seed, figures).Run();
  }
  std::printf("sequences %u, removals %u, kills %u, notices expected %u, lost %u, extra %u, registrations left %u\n",
              figures.sequences, figures.removals, figures.kills, figures.noticesExpected, figures.noticesLost,
              figures.noticesExtra, figures.registrationsLeft);
  EXPECT_EQ(figures.sequences, sequences);
  EXPECT_EQ(figures.noticesLost, 0u);
  EXPECT_GT(figures.noticesExpected, 0u) << "the sequences reach removals with modules open";
}

}  // namespace
