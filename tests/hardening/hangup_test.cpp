// A device service that goes away is a token pulled out, and a service that
// starts again is a token put back.
//
// The soft token serves the modules and ends in one of two ways:
//   * killed with SIGKILL: it dies without the removal sequence, and the
//     modules learn of the removal only from the end of their connections;
//   * stopped in order: `smtokend ctl remove` (the removal event is set and
//     every connection closes), then SIGTERM. Both notices reach each
//     module, which must still count one removal.
// Afterwards it is started again on the same store, as a service manager
// restarts it.
//
// HANGUP_ROUNDS sets the rounds of the test under load, for each way of
// ending (quick form: 2).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/chunk_size.h"
#include "process_counts.h"
#include "secmodule/secmodule.h"
#include "support/child_process.h"
#include "support/soft_token_process.h"
#include "support/temp_device_dir.h"

namespace sm::hardening {
namespace {

using Clock = std::chrono::steady_clock;
using test::SoftTokenProcess;

constexpr int kThreads = 8;
// A wait that a working library ends at once; only a broken one reaches it,
// and the test then reports the notice as lost instead of hanging.
constexpr int kHangGuardMs = 30000;
// Calls a worker makes after the service ended, its module still open and
// no notice seen, before it stops calling and waits for the notice.
constexpr int kCallsBeforeLost = 2000;

int Rounds() {
  const char* env = std::getenv("HANGUP_ROUNDS");
  return env != nullptr ? std::max(1, std::atoi(env)) : 2;
}

// How the service goes away.
struct Ending {
  const char* name;
  std::function<void(SoftTokenProcess&)> end;
  // The removal event stays set while a module that saw it is still open,
  // so a module opened meanwhile would see the removal at once.
  bool eventStaysSet;
};

const std::array<Ending, 2> kEndings = {{
    {"killed", [](SoftTokenProcess& t) { t.End(SIGKILL); }, false},
    {"removed then stopped",
     [](SoftTokenProcess& t) {
       EXPECT_EQ(t.Control("remove"), 0);
       t.End(SIGTERM);
     },
     true},
}};

// Waits for the eventfd to fire and returns its count; 0 when it did not.
std::uint64_t AwaitEvent(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, kHangGuardMs) != 1) return 0;
  std::uint64_t count = 0;
  return read(fd, &count, sizeof count) == sizeof count ? count : 0;
}

// The count the eventfd holds now, without waiting.
std::uint64_t Unread(int fd) {
  pollfd p{fd, POLLIN, 0};
  std::uint64_t count = 0;
  if (poll(&p, 1, 0) == 1 && read(fd, &count, sizeof count) == sizeof count) return count;
  return 0;
}

// A module of this process with an eventfd as its remove event.
struct Watched {
  std::uint32_t handle = 0;
  int event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  Watched() = default;
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  ~Watched() {
    if (handle != 0) SM_CloseSecModule(handle);
    close(event);
  }
  // Opens the module, sets the remove event and logs in (the
  // non-volatile memory wants a login).
  std::uint16_t Open() {
    std::uint16_t status = SM_OpenSecModule(&handle, 0, 0);
    if (status == SM_OK) status = SM_SetRemoveEvent(handle, static_cast<std::uint32_t>(event));
    if (status == SM_OK) status = SM_Login(handle, test::kSoftTokenPin);
    return status;
  }
  bool IsOpen() const {
    std::uint32_t channel = 0;
    return SM_GetDeviceHandle(handle, &channel) == SM_OK;
  }
  // Closes the module, which joins its watcher, and returns the signals
  // that came after the ones already read.
  std::uint64_t CloseAndCountLate() {
    SM_CloseSecModule(handle);
    handle = 0;
    return Unread(event);
  }
};

// hardening_child idle: a module in another process.
class IdleChild {
 public:
  IdleChild() : child_(HARDENING_CHILD, {"idle"}) { EXPECT_TRUE(child_.started()) << HARDENING_CHILD; }
  ~IdleChild() {
    if (!reaped_) child_.Kill();
  }
  std::string Line() {
    std::string line;
    return child_.ReadLine(line) ? line : "eof";
  }
  // Waits for the child, which ends by itself once it has reported.
  void Reap() {
    child_.Wait();
    reaped_ = true;
  }

 private:
  sm::test::ChildProcess child_;
  bool reaped_ = false;
};

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 31);
  return v;
}

// Idle modules in two processes, each with a remove event; the service
// ends. Both events fire once, both modules are not open; the restarted
// service keeps the store, takes the one registration and serves new
// modules.
TEST(ServiceHangUp, IdleModulesInTwoProcessesHearItOnceAndARestartIsAnInsertion) {
  for (const Ending& ending : kEndings) {
    SCOPED_TRACE(ending.name);
    test::TempDeviceDir dir;
    SoftTokenProcess token(dir.path());
    ASSERT_TRUE(token.ok()) << token.log();

    // Persistent state the restarted service must still have.
    const std::vector<std::uint8_t> kept = Pattern(2 * kChunkSize + 64, 0x5a);
    constexpr std::uint32_t kKeptAt = 8000;
    Watched here;
    ASSERT_EQ(here.Open(), SM_OK);
    ASSERT_EQ(SM_WriteNonVolatile(here.handle, kKeptAt, kept.data(), static_cast<std::uint32_t>(kept.size())), SM_OK);
    IdleChild child;
    ASSERT_EQ(child.Line(), "ready 0");

    ending.end(token);
    EXPECT_EQ(AwaitEvent(here.event), 1u) << "this process's module heard no removal";
    EXPECT_FALSE(here.IsOpen());
    EXPECT_EQ(child.Line(), "removed 1 5 0") << "the other process's module: notices, status, late notices";
    child.Reap();

    // An application may keep its removed modules open for a while; the
    // new service must get the registration all the same. (After an
    // orderly removal the event they hold stays set, so they are closed
    // first, as the application is told to.)
    if (ending.eventStaysSet) {
      EXPECT_EQ(here.CloseAndCountLate(), 0u) << "signalled twice";
    }
    ASSERT_TRUE(token.Restart()) << token.log();
    Watched fresh;
    ASSERT_EQ(fresh.Open(), SM_OK);
    std::string status;
    ASSERT_EQ(token.Control("status", status), 0);
    EXPECT_NE(status.find("removal-events=1 "), std::string::npos) << status;
    std::vector<std::uint8_t> back(kept.size());
    ASSERT_EQ(SM_ReadNonVolatile(fresh.handle, kKeptAt, back.data(), static_cast<std::uint32_t>(back.size())), SM_OK);
    EXPECT_EQ(back, kept) << "the store lost what was written before the service ended";
    EXPECT_TRUE(here.handle == 0 || here.CloseAndCountLate() == 0u) << "signalled twice";

    // The new service's removal reaches the new module once.
    ASSERT_EQ(token.Control("remove"), 0);
    EXPECT_EQ(AwaitEvent(fresh.event), 1u);
    EXPECT_EQ(fresh.CloseAndCountLate(), 0u);
  }
}

// One application thread with its own module: bulk transfers and small
// calls until its module has heard the removal.
struct Worker {
  Watched module;
  std::vector<std::string> problems;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> calls;  // start, return
  bool lost = false;

  // Returns the status.
  std::uint16_t Note(const char* call, std::uint16_t status, bool removed) {
    const bool fine = removed ? status == SM_E_NOT_OPEN
                              : status == SM_OK || status == SM_E_NOT_OPEN || status == SM_E_EXCHANGE ||
                                    status == SM_E_RESPONSE_LENGTH;
    if (!fine) {
      problems.push_back(std::string(call) + " returned " + std::to_string(status) +
                         (removed ? " after the remove event" : ""));
    }
    return status;
  }

  std::uint16_t Call(std::mt19937& random, bool removed) {
    static std::vector<std::uint8_t> data(3 * kChunkSize + 64, 0x42);
    thread_local std::vector<std::uint8_t> out(3 * kChunkSize + 64);
    std::uint32_t value = 0;
    const std::uint32_t h = module.handle;
    switch (random() % 5) {
      case 0: return Note("SM_WriteNonVolatile", SM_WriteNonVolatile(h, 0, data.data(), 3 * kChunkSize + 10), removed);
      case 1: return Note("SM_ReadNonVolatile", SM_ReadNonVolatile(h, 100, out.data(), 2 * kChunkSize + 100), removed);
      case 2: return Note("SM_COMMTEST", SM_COMMTEST(h, data.data(), 2 * kChunkSize + 5, out.data()), removed);
      case 3: return Note("SM_GenRandom", SM_GenRandom(h, out.data(), 3 * kChunkSize), removed);
      default: return Note("SM_GetSecModuleStatus", SM_GetSecModuleStatus(h, &value), removed);
    }
  }

  // Calls until the module has heard the removal, then three more. A module
  // that shows as not open has been detached by its watcher, which signals
  // the remove event next: the worker then waits for it. `counted` gets the
  // number of every call made by any worker, each number once.
  void Run(unsigned seed, std::atomic<std::uint64_t>& total, const std::atomic<bool>& ended,
           const std::function<void(std::uint64_t)>& counted) {
    std::mt19937 random(seed);
    bool removed = false;
    int afterEnd = 0;
    for (int after = 0; after < 3;) {
      const Clock::time_point start = Clock::now();
      const std::uint16_t status = Call(random, removed);
      calls.emplace_back(start, Clock::now());
      counted(++total);
      if (removed) {
        ++after;
      } else if (Unread(module.event) != 0) {
        removed = true;
      } else if (status == SM_E_NOT_OPEN || (ended.load() && ++afterEnd > kCallsBeforeLost)) {
        removed = AwaitEvent(module.event) != 0;
        if (!removed) {
          lost = true;
          return;
        }
      }
    }
  }
};

// What the rounds under load add up to.
struct Tally {
  int rounds = 0;
  std::uint64_t calls = 0, expected = 0, lost = 0;
  Clock::duration longest{};  // a call's return after the service began to end
};

// Eight workers with a module each; the service ends once they have made a
// random number of calls between them. Returns when every worker has heard
// its notice (or lost it) and its module is closed.
void EndUnderLoad(SoftTokenProcess& token, const Ending& ending, std::mt19937& random, Tally& tally) {
  std::array<Worker, kThreads> workers;
  for (Worker& w : workers) ASSERT_EQ(w.module.Open(), SM_OK);
  const std::uint64_t trigger = 1 + random() % 120;
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> ended{false};
  std::mutex mu;
  std::condition_variable cv;
  const std::function<void(std::uint64_t)> counted = [&](std::uint64_t n) {
    if (n == trigger) {
      std::lock_guard<std::mutex> lock(mu);
      cv.notify_all();
    }
  };
  std::vector<std::thread> running;
  for (Worker& w : workers) {
    running.emplace_back(&Worker::Run, &w, static_cast<unsigned>(random()), std::ref(total), std::cref(ended),
                         std::cref(counted));
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return total.load() >= trigger; });
  }
  const Clock::time_point endedAt = Clock::now();
  ending.end(token);
  ended = true;
  for (std::thread& t : running) t.join();

  for (Worker& w : workers) {
    for (const std::string& p : w.problems) ADD_FAILURE() << p;
    EXPECT_FALSE(w.lost) << "a module never heard the removal";
    ++tally.expected;
    tally.lost += w.lost ? 1 : 0;
    tally.calls += w.calls.size();
    // The calls running when the service began to end, and those made
    // after: how long each took to come back from that moment.
    for (const auto& [start, back] : w.calls) {
      if (back > endedAt) tally.longest = std::max(tally.longest, back - std::max(start, endedAt));
    }
    EXPECT_EQ(w.module.CloseAndCountLate(), 0u) << "remove event signalled again";
  }
}

// A token put back: every thread opens a module of its own and completes a
// transfer.
void EveryThreadCompletesATransfer() {
  std::array<std::uint16_t, kThreads> statuses{};
  std::array<bool, kThreads> echoed{};
  std::vector<std::thread> running;
  for (int i = 0; i < kThreads; ++i) {
    running.emplace_back([&, i] {
      std::uint32_t handle = 0;
      statuses[i] = SM_OpenSecModule(&handle, 0, 0);
      if (statuses[i] != SM_OK) return;
      const std::vector<std::uint8_t> sent = Pattern(2 * kChunkSize + 5, static_cast<std::uint8_t>(i));
      std::vector<std::uint8_t> back(sent.size());
      statuses[i] = SM_COMMTEST(handle, sent.data(), static_cast<std::uint32_t>(sent.size()), back.data());
      echoed[i] = back == sent;
      SM_CloseSecModule(handle);
    });
  }
  for (std::thread& t : running) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(statuses[i], SM_OK) << "thread " << i;
    EXPECT_TRUE(echoed[i]) << "thread " << i;
  }
}

// Eight threads in bulk transfers and small calls; the service ends at a
// random call. No call hangs, each module hears one removal, descriptors
// and threads come back to their counts, and after the restart every thread
// opens a new module and completes a transfer.
TEST(ServiceHangUp, UnderLoadEveryCallReturnsAndEveryModuleHearsOneRemoval) {
  std::random_device entropy;
  const unsigned seed = entropy();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  Tally tally;
  for (const Ending& ending : kEndings) {
    SCOPED_TRACE(ending.name);
    test::TempDeviceDir dir;
    SoftTokenProcess token(dir.path());
    ASSERT_TRUE(token.ok()) << token.log();
    for (int round = 0; round < Rounds(); ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const std::size_t fds = OpenDescriptors(), threads = Threads();
      EndUnderLoad(token, ending, random, tally);
      ASSERT_TRUE(token.Restart()) << token.log();
      EXPECT_EQ(OpenDescriptors(), fds);
      EXPECT_EQ(ThreadsSettledTo(threads), threads);
      EveryThreadCompletesATransfer();
      ++tally.rounds;
    }
  }
  std::printf("hang-up rounds %d, threads %d, calls %llu, notices expected %llu, lost %llu, "
              "longest return after the end %lld us\n",
              tally.rounds, kThreads, static_cast<unsigned long long>(tally.calls),
              static_cast<unsigned long long>(tally.expected), static_cast<unsigned long long>(tally.lost),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(tally.longest).count()));
}

}  // namespace
}  // namespace sm::hardening
