// Machine-wide named objects and local events, across threads and processes.
#include "platform/linux/object_files.h"

#include <fcntl.h>

#include "devsvc/named_event.h"
#include "platform/kernel_objects.h"
#include "support/inotify_instances.h"
#include "support/private_dir.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <filesystem>
#include <thread>

namespace sm::platform::linux_backend {
namespace {

class KernelObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = sm::test::MakePrivateDir("sm-ko"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs `body` in a child process and returns its exit status.
  template <typename Body>
  static pid_t Spawn(Body body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
  }
  static int Reap(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }

  std::filesystem::path dir_;
};

TEST_F(KernelObjectsTest, FilesAreCreatedWithoutAccessForOthers) {
  NamedEvent private_event;
  ASSERT_EQ(private_event.Open(dir_, "e1"), 0);
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "e1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A group-writable device directory is shared by a group: 0660.
  std::filesystem::permissions(dir_, std::filesystem::perms::group_write, std::filesystem::perm_options::add);
  NamedEvent group_event;
  ASSERT_EQ(group_event.Open(dir_, "e2"), 0);
  ASSERT_EQ(stat((dir_ / "e2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(KernelObjectsTest, EventIsSharedByNameAndResetWhenNobodyHoldsIt) {
  NamedEvent first;
  ASSERT_EQ(first.Open(dir_, "ev"), 0);
  EXPECT_FALSE(first.IsSet());
  first.Set();

  NamedEvent second;
  ASSERT_EQ(second.Open(dir_, "ev"), 0);
  EXPECT_TRUE(second.IsSet()) << "a second holder sees the state as it is";

  first = NamedEvent();
  second = NamedEvent();
  NamedEvent fresh;
  ASSERT_EQ(fresh.Open(dir_, "ev"), 0);
  EXPECT_FALSE(fresh.IsSet()) << "once every holder let go, the event starts over not signalled";
}

// The library's own wait for the named event sleeps in poll(), on a watch of
// the event's file, not on the futex word: each way another process sets
// the event must wake it.
TEST_F(KernelObjectsTest, TheLibrarysWaitWakesForEveryWayOfSettingTheEvent) {
  // Each setter runs in a child, which keeps whatever it opened until the
  // parent's wait has returned and it reads `release`.
  struct Setter {
    const char* name;
    int (*set)(const std::filesystem::path& dir, int release);
  };
  static const Setter setters[] = {
      // As the soft token and the tests' scripted device do: the word
      // written through the file.
      {"a write of the word",
       [](const std::filesystem::path& dir, int) {
         std::string reason;
         return devsvc::SetNamedEvent(dir, "Global\\removal", reason) == devsvc::EventOutcome::kSet ? 0 : 2;
       }},
      // As another device service may do: the word stored through a
      // mapping of its own, the waiters woken, the file closed.
      {"a store through a mapping",
       [](const std::filesystem::path& dir, int) {
         const int fd = open((dir / "Global_removal").c_str(), O_RDWR | O_CLOEXEC);
         if (fd < 0) return 2;
         void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         if (map != MAP_FAILED) {
           SignalWord({static_cast<std::uint32_t*>(map), true});
           munmap(map, 4096);
         }
         close(fd);
         return map != MAP_FAILED ? 0 : 2;
       }},
      // A holder that sets the event and keeps its file open.
      {"a holder's Set",
       [](const std::filesystem::path& dir, int release) {
         NamedEvent holder;
         if (holder.Open(dir, "Global\\removal") != 0) return 2;
         holder.Set();
         char c = 0;
         return read(release, &c, 1) == 1 ? 0 : 3;
       }},
  };
  setenv("SECMODULE_DEVICE_DIR", dir_.c_str(), 1);
  for (const Setter& setter : setters) {
    SCOPED_TRACE(setter.name);
    sm::platform::NamedEvent event;
    ASSERT_EQ(event.Open("Global\\removal"), sm::platform::OsError::kNone);
    sm::platform::LocalEvent stop;
    ASSERT_EQ(stop.Create(false, false), sm::platform::OsError::kNone);
    const std::filesystem::path dir = dir_;
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = Spawn([&] { return setter.set(dir, release[0]); });
    EXPECT_EQ(sm::platform::WaitForFirst(event, stop), 0);
    const char c = 1;
    EXPECT_EQ(write(release[1], &c, 1), 1);
    EXPECT_EQ(WEXITSTATUS(Reap(child)), 0);
    close(release[0]);
    close(release[1]);
  }
  // The stop event ends the wait too, and an auto-reset one is taken by it.
  sm::platform::NamedEvent event;
  ASSERT_EQ(event.Open("Global\\quiet"), sm::platform::OsError::kNone);
  sm::platform::LocalEvent stop;
  ASSERT_EQ(stop.Create(false, false), sm::platform::OsError::kNone);
  std::thread stopper([&] { stop.Set(); });
  EXPECT_EQ(sm::platform::WaitForFirst(event, stop), 1);
  stopper.join();
  sm::platform::LocalEvent manual;
  ASSERT_EQ(manual.Create(true, true), sm::platform::OsError::kNone);
  stop.Set();
  EXPECT_EQ(sm::platform::WaitForFirst(event, stop), 1);
  EXPECT_EQ(sm::platform::WaitForFirst(event, manual), 1) << "a manual-reset event stays set";
  EXPECT_EQ(sm::platform::WaitForFirst(event, manual), 1);
  // Both set: the named event wins, and the auto-reset stop stays for the
  // next wait.
  stop.Set();
  std::string reason;
  ASSERT_EQ(devsvc::SetNamedEvent(dir_, "Global\\quiet", reason), devsvc::EventOutcome::kSet) << reason;
  EXPECT_EQ(sm::platform::WaitForFirst(event, stop), 0);
  EXPECT_EQ(sm::platform::WaitForFirst(event, manual), 0);
  NamedEvent holder;
  ASSERT_EQ(holder.Open(dir_, "Global\\quiet"), 0);
  holder.Reset();
  EXPECT_EQ(sm::platform::WaitForFirst(event, stop), 1) << "the wait the named event ended took the stop";
  unsetenv("SECMODULE_DEVICE_DIR");
}

// Whether a waiter on `watch` would wake now.
bool Wakes(const FileWatch& watch) {
  pollfd fds[2] = {{watch.fd(), POLLIN, 0}, {watch.wakeFd(), POLLIN, 0}};
  return poll(fds, 2, 0) > 0;
}

// Watches of one process share one inotify instance. The instance is
// level-triggered: once one waiter has read a notice, the others must hear
// of it through their own eventfd, and only the watches of the file that
// changed do. Watches of one file share the kernel's watch, which must stay
// until the last of them goes.
TEST_F(KernelObjectsTest, WatchesShareOneInstanceAndTheDrainerPassesEveryNoticeOn) {
  const std::size_t before = sm::test::InotifyInstances();
  NamedEvent event, other;
  ASSERT_EQ(event.Open(dir_, "watched"), 0);
  ASSERT_EQ(other.Open(dir_, "elsewhere"), 0);
  constexpr int kWatches = 4;
  std::unique_ptr<FileWatch> watches[kWatches];
  for (auto& w : watches) {
    w = std::make_unique<FileWatch>();
    ASSERT_EQ(w->Open(event.fd(), dir_ / "watched"), 0);
  }
  auto unrelatedWatch = std::make_unique<FileWatch>();
  FileWatch& unrelated = *unrelatedWatch;
  ASSERT_EQ(unrelated.Open(other.fd(), dir_ / "elsewhere"), 0);
  EXPECT_EQ(sm::test::InotifyInstances(), before + 1);
  EXPECT_EQ(watches[0]->fd(), unrelated.fd());
  for (const auto& w : watches) EXPECT_FALSE(Wakes(*w)) << "nothing changed yet";

  for (int drainer = 0; drainer < kWatches; ++drainer) {
    SCOPED_TRACE("drained by watch " + std::to_string(drainer));
    event.Set();
    ASSERT_TRUE(Wakes(*watches[drainer]));
    watches[drainer]->Drain();
    EXPECT_FALSE(Wakes(*watches[drainer])) << "the drainer took the notice";
    EXPECT_FALSE(Wakes(unrelated)) << "another file's watch is left alone";
    for (int i = 0; i < kWatches; ++i) {
      if (i == drainer) continue;
      EXPECT_TRUE(Wakes(*watches[i])) << "watch " << i << " still learns of the change";
      watches[i]->Drain();
      EXPECT_FALSE(Wakes(*watches[i])) << "watch " << i << " took its signal";
    }
    event.Reset();
  }

  // Closing watches of the file leaves the kernel's watch to the last one.
  for (int i = 0; i + 1 < kWatches; ++i) watches[i].reset();
  watches[kWatches - 1]->Drain();
  ASSERT_FALSE(Wakes(*watches[kWatches - 1]));
  event.Set();
  unrelated.Drain();
  EXPECT_TRUE(Wakes(*watches[kWatches - 1])) << "the last watch of the file still hears it";
  watches[kWatches - 1].reset();
  EXPECT_EQ(sm::test::InotifyInstances(), before + 1) << "kept while a watch is left";
  unrelatedWatch.reset();
  EXPECT_EQ(sm::test::InotifyInstances(), before) << "closed with the last watch";
  FileWatch again;
  ASSERT_EQ(again.Open(event.fd(), dir_ / "watched"), 0);
  EXPECT_EQ(sm::test::InotifyInstances(), before + 1) << "made afresh";
  event.Set();
  EXPECT_TRUE(Wakes(again));
}

TEST_F(KernelObjectsTest, MutexExcludesWithinAndAcrossProcesses) {
  NamedMutex a;
  NamedMutex b;
  ASSERT_EQ(a.Open(dir_, "mx"), 0);
  ASSERT_EQ(b.Open(dir_, "mx"), 0);
  SharedSegment segment;
  ASSERT_EQ(segment.Open(dir_, "seg", 260), 0);

  // Two threads of this process, each through its own mutex object, and a
  // child process increment a shared counter with a separate load and store:
  // without the mutex, increments would be lost. (The accesses are relaxed
  // atomics only so that ThreadSanitizer, which does not know file locks,
  // does not report them.)
  constexpr int kRounds = 2000;
  auto work = [&](NamedMutex& m, SharedSegment& s) {
    for (int i = 0; i < kRounds; ++i) {
      if (m.Lock() != 0) return;
      std::atomic_ref<std::uint32_t> counter(*reinterpret_cast<std::uint32_t*>(s.data()));
      counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      m.Unlock();
    }
  };
  const std::filesystem::path dir = dir_;
  const pid_t child = Spawn([&] {
    NamedMutex m;
    SharedSegment s;
    if (m.Open(dir, "mx") != 0 || s.Open(dir, "seg", 260) != 0) return 2;
    work(m, s);
    return 0;
  });
  std::thread t1([&] { work(a, segment); });
  std::thread t2([&] { work(b, segment); });
  t1.join();
  t2.join();
  EXPECT_EQ(WEXITSTATUS(Reap(child)), 0);
  EXPECT_EQ(*reinterpret_cast<std::uint32_t*>(segment.data()), 3u * kRounds);
}

TEST_F(KernelObjectsTest, MutexOfAKilledHolderIsFree) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const std::filesystem::path dir = dir_;
  const pid_t child = Spawn([&] {
    NamedMutex m;
    if (m.Open(dir, "mx") != 0 || m.Lock() != 0) return 2;
    char c = 1;
    if (write(ready[1], &c, 1) != 1) return 3;
    pause();  // holds the mutex until killed
    return 0;
  });
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  kill(child, SIGKILL);
  Reap(child);
  close(ready[0]);
  close(ready[1]);

  NamedMutex mine;
  ASSERT_EQ(mine.Open(dir_, "mx"), 0);
  EXPECT_EQ(mine.Lock(), 0);
  mine.Unlock();
}

TEST_F(KernelObjectsTest, SegmentStartsZeroedAndIsSharedWhileHeld) {
  SharedSegment first;
  ASSERT_EQ(first.Open(dir_, "TARNO012", 260), 0);
  for (int i = 0; i < 260; ++i) ASSERT_EQ(first.data()[i], 0) << i;
  first.data()[0] = 7;
  SharedSegment second;
  ASSERT_EQ(second.Open(dir_, "TARNO012", 260), 0);
  EXPECT_EQ(second.data()[0], 7);
  first = SharedSegment();
  second = SharedSegment();
  SharedSegment fresh;
  ASSERT_EQ(fresh.Open(dir_, "TARNO012", 260), 0);
  EXPECT_EQ(fresh.data()[0], 0);
}

}  // namespace
}  // namespace sm::platform::linux_backend
