// Removal under load: eight threads, each with its own module, run bulk
// transfers and small calls while the token is pulled out at a random
// request. Every call returns 0 before the removal and 5, 29 or 30 around
// it (5 once the module has seen its remove event); no call hangs; each
// module's remove event is signalled exactly once; descriptors and threads
// are back to their starting counts after every round.
//
// HARDENING_ROUNDS sets the number of rounds (quick form: 6).
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/chunk_size.h"
#include "process_counts.h"
#include "secmodule/secmodule.h"
#include "support/scripted_device.h"
#include "support/temp_device_dir.h"

namespace sm::hardening {
namespace {

using test::Frame;
using test::Reply;
using test::Request;
using test::ScriptedDevice;

constexpr int kThreads = 8;

int Rounds() {
  const char* env = std::getenv("HARDENING_ROUNDS");
  return env != nullptr ? std::max(1, std::atoi(env)) : 6;
}

// A device that answers every request in full, status 0, and pulls the
// token out at the `trigger`-th exchange after it is armed.
class LoadDevice {
 public:
  explicit LoadDevice(const std::filesystem::path& dir) : device_(dir) {
    device_.SetHandler([this](const Request& r) -> std::optional<Reply> {
      if (r.code != test::kCodeExchange) return std::nullopt;
      if (r.input.size() >= 2 && r.input[0] == 0 && r.input[1] == 0) return Reply::Ok(Frame(0, 2, {7, 0}));
      if (armed_.load() && exchanges_.fetch_add(1) + 1 == trigger_.load()) {
        device_.Remove();
        return Reply::Error(test::kErrorNoDevice);
      }
      const std::size_t room = r.outLength >= 4 ? r.outLength - 4 : 0;
      return Reply::Ok(Frame(0, static_cast<std::uint16_t>(room), std::vector<std::uint8_t>(room, 0x11)));
    });
  }
  void Arm(std::uint64_t trigger) {
    exchanges_ = 0;
    trigger_ = trigger;
    armed_ = true;
  }
  ScriptedDevice& device() { return device_; }

 private:
  ScriptedDevice device_;
  std::atomic<bool> armed_{false};
  std::atomic<std::uint64_t> exchanges_{0};
  std::atomic<std::uint64_t> trigger_{0};
};

// One application thread: calls until its module has seen the removal.
struct Worker {
  std::uint32_t handle = 0;
  int removeEvent = -1;
  std::vector<std::string> problems;
  std::uint64_t calls = 0;

  void Note(const char* call, std::uint16_t status, bool removed) {
    ++calls;
    const bool fine = removed ? status == SM_E_NOT_OPEN
                              : status == SM_OK || status == SM_E_NOT_OPEN || status == SM_E_EXCHANGE ||
                                    status == SM_E_RESPONSE_LENGTH;
    if (!fine) problems.push_back(std::string(call) + " returned " + std::to_string(status) +
                                  (removed ? " after the remove event" : ""));
  }

  bool RemoveEventSeen() {
    std::uint64_t count = 0;
    return read(removeEvent, &count, sizeof count) == sizeof count;
  }

  void Run(unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> data(3 * kChunkSize + 64, 0x42), out(3 * kChunkSize + 64);
    std::uint32_t value = 0;
    bool removed = false;
    for (int after = 0; after < 3;) {
      switch (random() % 6) {
        case 0: Note("SM_WriteNonVolatile", SM_WriteNonVolatile(handle, 0, data.data(), 3 * kChunkSize + 10), removed); break;
        case 1: Note("SM_ReadNonVolatile", SM_ReadNonVolatile(handle, 100, out.data(), 2 * kChunkSize + 100), removed); break;
        case 2: Note("SM_COMMTEST", SM_COMMTEST(handle, data.data(), 2 * kChunkSize + 5, out.data()), removed); break;
        case 3: Note("SM_GenRandom", SM_GenRandom(handle, out.data(), 3 * kChunkSize), removed); break;
        case 4: Note("SM_HashUpdate", SM_HashUpdate(handle, data.data(), 2 * kChunkSize), removed); break;
        default: Note("SM_GetSecModuleStatus", SM_GetSecModuleStatus(handle, &value), removed); break;
      }
      if (removed) {
        ++after;
      } else if (RemoveEventSeen()) {
        removed = true;
      }
    }
  }
};

TEST(RemovalUnderLoad, EveryModuleSeesOneRemovalAndNothingIsLeftBehind) {
  test::TempDeviceDir dir;
  std::random_device entropy;
  const unsigned seed = entropy();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const int rounds = Rounds();
  std::uint64_t calls = 0;

  for (int round = 0; round < rounds; ++round) {
    LoadDevice load(dir.path());
    const std::size_t fds = OpenDescriptors(), threads = Threads();

    std::array<Worker, kThreads> workers;
    for (Worker& w : workers) {
      ASSERT_EQ(SM_OpenSecModule(&w.handle, 0, 0), SM_OK);
      w.removeEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      ASSERT_EQ(SM_SetRemoveEvent(w.handle, static_cast<std::uint32_t>(w.removeEvent)), SM_OK);
    }
    // Pulled at a random exchange among the first few hundred of the round.
    load.Arm(1 + random() % 400);
    std::vector<std::thread> running;
    for (Worker& w : workers) running.emplace_back(&Worker::Run, &w, static_cast<unsigned>(random()));
    for (std::thread& t : running) t.join();

    for (Worker& w : workers) {
      for (const std::string& p : w.problems) ADD_FAILURE() << "round " << round << ": " << p;
      calls += w.calls;
      EXPECT_EQ(SM_CloseSecModule(w.handle), SM_OK);
      // The worker took the one signal; a second one would be here now.
      std::uint64_t more = 0;
      EXPECT_EQ(read(w.removeEvent, &more, sizeof more), -1) << "remove event signalled again: " << more;
      close(w.removeEvent);
    }
    load.device().Insert();
    EXPECT_EQ(OpenDescriptors(), fds) << "round " << round;
    EXPECT_EQ(ThreadsSettledTo(threads), threads) << "round " << round;
  }
  std::printf("removal rounds %d, threads %d, calls %llu\n", rounds, kThreads, static_cast<unsigned long long>(calls));
}

}  // namespace
}  // namespace sm::hardening
