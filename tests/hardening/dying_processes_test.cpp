// Dying processes: other processes open and close modules and are killed
// with SIGKILL at random points, some of them while they hold the counter
// mutex (their registration or unregistration request is withheld, so they
// are stopped inside counting in or out). This process keeps opening and
// closing its own modules meanwhile and must never block; afterwards a
// fresh process sees an InstanceCounter of 1 for its one module and makes
// the registration itself.
//
// HARDENING_PROCESSES sets how many processes are killed at random points
// (quick form: 12).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <string>
#include <thread>

#include "secmodule/secmodule.h"
#include "support/scripted_device.h"
#include "support/temp_device_dir.h"

extern char** environ;

namespace sm::hardening {
namespace {

using test::Frame;
using test::Reply;
using test::Request;

int Processes() {
  const char* env = std::getenv("HARDENING_PROCESSES");
  return env != nullptr ? std::max(1, std::atoi(env)) : 12;
}

pid_t Spawn(const char* mode, int stdoutFd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  char* argv[] = {const_cast<char*>(HARDENING_CHILD), const_cast<char*>(mode), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, HARDENING_CHILD, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void Kill(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

class DyingProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    device_.SetHandler([this](const Request& r) -> std::optional<Reply> {
      if ((r.code == test::kCodeRegister && withholdRegister_) ||
          (r.code == test::kCodeUnregister && withholdUnregister_)) {
        return Reply{.when = Reply::When::kWithhold};
      }
      if (r.code != test::kCodeExchange) return std::nullopt;
      if (r.input.size() >= 2 && r.input[0] == 0 && r.input[1] == 0) return Reply::Ok(Frame(0, 2, {7, 0}));
      const std::size_t room = r.outLength >= 4 ? r.outLength - 4 : 0;
      return Reply::Ok(Frame(0, static_cast<std::uint16_t>(room), std::vector<std::uint8_t>(room, 0)));
    });
  }

  // Waits until the device has been sent a request with `code` since
  // request number `from`.
  bool WaitForCode(std::uint32_t code, std::size_t from) {
    for (std::size_t seen = from;;) {
      if (!device_.WaitForRequests(seen + 1)) return false;
      const std::vector<Request> log = device_.Requests();
      for (std::size_t i = seen; i < log.size(); ++i) {
        if (log[i].code == code) return true;
      }
      seen = log.size();
    }
  }

  // This process opens and closes a module; it must not block.
  void OpenAndClose() {
    std::uint32_t handle = 0, status = 0;
    ASSERT_EQ(SM_OpenSecModule(&handle, 0, 0), SM_OK);
    EXPECT_EQ(SM_GetSecModuleStatus(handle, &status), SM_OK);
    EXPECT_EQ(SM_CloseSecModule(handle), SM_OK);
  }

  // Kills a churning process once it is stuck in the request `code`, while
  // it holds the counter mutex.
  void KillInside(std::atomic<bool>& withhold, std::uint32_t code) {
    withhold = true;
    const std::size_t from = device_.RequestCount();
    const pid_t pid = Spawn("churn");
    ASSERT_GT(pid, 0);
    const bool stuck = WaitForCode(code, from);
    Kill(pid);
    withhold = false;
    ASSERT_TRUE(stuck) << "the process never reached request " << std::hex << code;
    OpenAndClose();
  }

  test::TempDeviceDir dir_;
  test::ScriptedDevice device_{dir_.path()};
  std::atomic<bool> withholdRegister_{false};
  std::atomic<bool> withholdUnregister_{false};
};

TEST_F(DyingProcesses, KilledWhileHoldingTheCounterMutex) {
  KillInside(withholdRegister_, test::kCodeRegister);
  KillInside(withholdUnregister_, test::kCodeUnregister);
}

TEST_F(DyingProcesses, KilledAtRandomPointsTheOthersGoOnAndAFreshProcessStartsClean) {
  std::random_device entropy;
  const unsigned seed = entropy();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread own([&] {
    while (!stop) {
      OpenAndClose();
      ++opened;
    }
  });

  const int total = Processes();
  std::deque<pid_t> alive;
  for (int spawned = 0; spawned < total || !alive.empty();) {
    while (spawned < total && alive.size() < 3) {
      const pid_t pid = Spawn("churn");
      ASSERT_GT(pid, 0);
      alive.push_back(pid);
      ++spawned;
    }
    // The oldest one dies after a random number of further requests.
    ASSERT_TRUE(device_.WaitForRequests(device_.RequestCount() + 1 + random() % 60));
    Kill(alive.front());
    alive.pop_front();
  }
  stop = true;
  own.join();
  EXPECT_GT(opened.load(), 0);
  std::printf("killed processes %d, own modules opened meanwhile %d\n", total, opened.load());

  // Nobody holds the shared objects now: a fresh process starts from a
  // counter of 0, registers, and counts its one module.
  const std::size_t registrations = device_.Registrations();
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = Spawn("counter", out[1]);
  close(out[1]);
  ASSERT_GT(pid, 0);
  char line[64] = {};
  const ssize_t n = read(out[0], line, sizeof line - 1);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_GT(n, 0);
  EXPECT_STREQ(line, "0 1\n");
  EXPECT_EQ(device_.Registrations(), registrations + 1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace sm::hardening
