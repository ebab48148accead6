// Counting in and out across processes, checked against a model: seeded
// random sequences over three probe processes (tests/module/probe.cpp) of
// open, import, close, kill (also while holding the counter mutex), removal
// and insertion. The live processes follow the application rule: after a
// removal they close their modules before they open new ones (here at once,
// once they were told).
//
// Checked after every step: while any live module is counted in the device
// holds exactly one registration; after an open, import or close the
// library's count agrees with the modules open; at a removal every open
// module is told exactly once (and nothing more arrives once the modules
// are closed); a sequence ends with one more open and close in each live
// process, and then no registration is left behind.
//
// The platform (ModelPlatform) starts and kills the probes and reaches the
// device: on Linux the scripted device in this process, under Wine the
// test driver with its scripted peer.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace sm::test::model {

// One probe process, driven line by line (probe.cpp).
class ProbeProcess {
 public:
  virtual ~ProbeProcess() = default;
  virtual void Send(const std::string& command) = 0;
  // The next answer line; "eof" once the process has gone.
  virtual std::string Receive() = 0;
  // Ends the process at once, without letting it run another instruction of
  // the library, and waits until it has ended.
  virtual void Kill() = 0;
  std::string Ask(const std::string& command) {
    Send(command);
    return Receive();
  }
};

class ModelPlatform {
 public:
  virtual ~ModelPlatform() = default;
  virtual std::unique_ptr<ProbeProcess> StartProbe() = 0;
  // Whether the token can stay out between steps; where it cannot, Remove()
  // puts it back at once.
  virtual bool inserted() const = 0;
  virtual void Remove() = 0;
  virtual void Insert() = 0;
  // Removal-event registrations the device holds now.
  virtual std::size_t Registrations() = 0;
  // The modules counted in as the library's shared state holds them; it
  // must agree with the modules open after every open, import and close.
  virtual std::uint64_t CountedIn() = 0;
  // After a kill: waits for what the system does after the process has been
  // reaped (on Linux its locks go a moment later) and checks that its
  // modules no longer count, where that can be seen without a library call.
  virtual void Settle(std::size_t openModules) = 0;
  // The name the device knows the registration by, for messages.
  virtual const char* name() const = 0;
};

struct Figures {
  unsigned sequences = 0;
  unsigned removals = 0;
  unsigned noticesExpected = 0;
  unsigned noticesLost = 0;     // modules open at a removal with no registration in place
  unsigned noticesExtra = 0;    // notices beyond one per module
  unsigned registrationsLeft = 0;
  unsigned kills = 0;
  unsigned mutexWaits = 0;      // waits on the counter mutex measured in a live probe
  unsigned longestMutexWaitUs = 0;

  void Print(const char* platform) const {
    std::printf(
        "%s: sequences %u, removals %u, kills %u, notices expected %u, lost %u, extra %u, registrations left %u, "
        "longest wait of a live process on the counter mutex %.3f ms (of %u measured)\n",
        platform, sequences, removals, kills, noticesExpected, noticesLost, noticesExtra, registrationsLeft,
        longestMutexWaitUs / 1000.0, mutexWaits);
  }
};

inline unsigned EnvOr(const char* name, unsigned fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : fallback;
}

constexpr int kProcesses = 3;
constexpr int kSteps = 40;

class Model {
 public:
  Model(ModelPlatform& platform, Figures& figures, unsigned seed = 1) : platform_(platform), random_(seed), figures_(figures) {
    for (int i = 0; i < kProcesses; ++i) processes_.push_back(Process{platform_.StartProbe(), {}});
  }

  void Run() {
    for (int step = 0; step < kSteps && !::testing::Test::HasFatalFailure(); ++step) {
      SCOPED_TRACE(testing::Message() << "step " << step);
      Step();
      if (!::testing::Test::HasFatalFailure()) CheckRegistrations();
    }
    if (::testing::Test::HasFatalFailure()) return;
    Finish();
  }

  // --- Steps, also for scripted sequences -------------------------------------

  void Open(int i) {
    Process& p = processes_[i];
    unsigned status = 1, handle = 0;
    ASSERT_EQ(std::sscanf(p.probe->Ask("open 0 0").c_str(), "%u %u", &status, &handle), 2);
    ASSERT_EQ(status, 0u);
    Watch(p, handle);
    CheckCount();
  }

  // Adopts the channel of a module of any live process.
  void Import(int i) {
    std::vector<std::pair<Process*, unsigned>> owners;
    for (Process& q : processes_) {
      for (unsigned h : q.modules) owners.emplace_back(&q, h);
    }
    if (owners.empty()) return;
    const auto& [owner, handle] = owners[std::uniform_int_distribution<std::size_t>(0, owners.size() - 1)(random_)];
    unsigned status = 1, channel = 0, adopted = 0;
    ASSERT_EQ(std::sscanf(owner->probe->Ask("channel " + std::to_string(handle)).c_str(), "%u %u", &status, &channel), 2);
    ASSERT_EQ(status, 0u);
    Process& p = processes_[i];
    ASSERT_EQ(std::sscanf(p.probe->Ask("import " + std::to_string(channel)).c_str(), "%u %u", &status, &adopted), 2);
    ASSERT_EQ(status, 0u);
    Watch(p, adopted);
    CheckCount();
  }

  // Closes the k-th open module of process i.
  void Close(int i, std::size_t k) {
    Process& p = processes_[i];
    ASSERT_LT(k, p.modules.size());
    EXPECT_EQ(p.probe->Ask("close " + std::to_string(p.modules[k])), "0");
    p.modules.erase(p.modules.begin() + static_cast<std::ptrdiff_t>(k));
    CheckCount();
  }

  // Kills process i, while it holds the counter mutex if `holdingMutex`;
  // then a fresh probe takes its place. Another live process that was
  // waiting for the mutex meanwhile must get it.
  void Kill(int i, bool holdingMutex) {
    Process& p = processes_[i];
    Process* waiter = nullptr;
    if (holdingMutex) {
      ASSERT_EQ(p.probe->Ask("holdmutex"), "held");
      for (Process& q : processes_) {
        if (&q != &p) waiter = &q;
      }
      waiter->probe->Send("mutexwait");
    }
    p.probe->Kill();
    p = Process{platform_.StartProbe(), {}};
    ++figures_.kills;
    if (waiter != nullptr) ReadMutexWait(*waiter);
    platform_.Settle(OpenModules());
  }

  void Remove() {
    ++figures_.removals;
    const bool registered = platform_.Registrations() > 0;
    platform_.Remove();
    for (Process& p : processes_) {
      const unsigned expected = static_cast<unsigned>(p.modules.size());
      figures_.noticesExpected += expected;
      if (expected == 0) continue;
      if (!registered) {
        // Nobody would tell them: waiting would never end.
        figures_.noticesLost += expected;
        ADD_FAILURE() << "a removal with " << expected << " modules open and no registration";
        continue;
      }
      // Every module signals once; each answer adds up what has arrived.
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

  void Insert() { platform_.Insert(); }

  void CheckRegistrations() {
    const std::size_t registered = platform_.Registrations();
    if (OpenModules() > 0) {
      ASSERT_EQ(registered, 1u) << "one registration of " << platform_.name() << " serves every module";
    } else {
      // A process killed as the last one counted in may leave its
      // registration, for the next first module to withdraw.
      ASSERT_LE(registered, 1u);
    }
  }

  // Every live process opens and closes one more module, then closes all.
  void Finish() {
    Insert();
    for (int i = 0; i < kProcesses && !::testing::Test::HasFatalFailure(); ++i) {
      Open(i);
      while (!processes_[i].modules.empty() && !::testing::Test::HasFatalFailure()) Close(i, 0);
    }
    const std::size_t left = platform_.Registrations();
    figures_.registrationsLeft += static_cast<unsigned>(left);
    EXPECT_EQ(left, 0u) << "no registration is left behind";
    ++figures_.sequences;
  }

  std::size_t OpenModules() const {
    std::size_t n = 0;
    for (const Process& p : processes_) n += p.modules.size();
    return n;
  }

  std::size_t OpenModules(int i) const { return processes_[i].modules.size(); }

 private:
  struct Process {
    std::unique_ptr<ProbeProcess> probe;
    std::vector<unsigned> modules;  // handles of its open modules
  };

  int Any() { return std::uniform_int_distribution<int>(0, kProcesses - 1)(random_); }

  void Step() {
    const int choice = std::uniform_int_distribution<int>(0, 99)(random_);
    const int i = Any();
    if (choice < 30) {
      if (platform_.inserted()) Open(i);
    } else if (choice < 45) {
      if (platform_.inserted()) Import(i);
    } else if (choice < 70) {
      if (!processes_[i].modules.empty()) {
        Close(i, std::uniform_int_distribution<std::size_t>(0, processes_[i].modules.size() - 1)(random_));
      }
    } else if (choice < 82) {
      // Half of the kills hit a process that holds the counter mutex.
      Kill(i, choice % 2 == 0);
    } else if (choice < 92) {
      if (platform_.inserted()) Remove();
    } else {
      Insert();
    }
  }

  void Watch(Process& p, unsigned handle) {
    ASSERT_EQ(p.probe->Ask("watch " + std::to_string(handle)), "0");
    p.modules.push_back(handle);
  }

  void CheckCount() { EXPECT_EQ(platform_.CountedIn(), OpenModules()) << "the library counts the live modules"; }

  // The answer to "mutexwait": how long the probe waited for the mutex.
  void ReadMutexWait(Process& waiter) {
    unsigned long long us = 0;
    ASSERT_EQ(std::sscanf(waiter.probe->Receive().c_str(), "waited %llu", &us), 1)
        << "a live process gets the mutex of a process killed holding it";
    ++figures_.mutexWaits;
    if (us > figures_.longestMutexWaitUs) figures_.longestMutexWaitUs = static_cast<unsigned>(us);
  }

  ModelPlatform& platform_;
  std::mt19937 random_;
  Figures& figures_;
  std::vector<Process> processes_;
};

// What a campaign of `sequences` must show.
inline void CheckFigures(const Figures& figures, unsigned sequences) {
  EXPECT_EQ(figures.sequences, sequences);
  EXPECT_EQ(figures.noticesLost, 0u);
  EXPECT_EQ(figures.registrationsLeft, 0u);
  EXPECT_GT(figures.noticesExpected, 0u) << "the sequences reach removals with modules open";
  EXPECT_GT(figures.mutexWaits, 0u) << "the sequences kill processes holding the counter mutex";
}

}  // namespace sm::test::model
