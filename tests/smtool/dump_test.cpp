// smtool keeps its secrets out of dumps. smtool `login` reads its PIN from
// descriptor 3 before it opens the token; the test writes the PIN without
// its line end and keeps the pipe open, so smtool waits for the rest with
// the PIN in its buffer while the test looks at it:
//   * it is not dumpable: the kernel then gives its /proc files to root,
//     whoever runs it, and a crash leaves no core file;
//   * as root, a dump taken anyway (gcore: root may attach to any process)
//     holds none of the PIN, which lies in locked pages that dumps leave out,
//     but does hold a canary in its environment, so the dump is searched.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/core_dump.h"
#include "support/private_dir.h"
#include "support/sanitizers.h"

namespace {

// `n` random lowercase letters.
std::string Canary(std::size_t n) {
  std::string text(n, '\0');
  for (std::size_t done = 0; done < n;) {
    const ssize_t got = getrandom(text.data() + done, n - done, 0);
    if (got > 0) done += static_cast<std::size_t>(got);
  }
  for (char& c : text) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
  return text;
}

// An smtool `login` that has read `pin` from descriptor 3 and waits for the
// rest of the line, with `control` in its environment. With `uid` not 0 (the
// test being root) it runs as that user. The destructor kills it.
class WaitingSmtool {
 public:
  WaitingSmtool(const std::string& pin, uid_t uid, const std::string& control) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
    const std::string controlVariable = "SMTOOL_DUMP_TEST_CONTROL=" + control;
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(controlVariable.c_str()));
    env.push_back(nullptr);
    const char* argv[] = {SMTOOL_PATH, "--pin-fd", "3", "login", nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      // Only system calls from here: the test may have threads.
      setsid();
      const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
      dup2(devNull, 0);
      dup2(devNull, 1);
      dup2(devNull, 2);
      dup2(pipeFds[0], 3);
      if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) {
        _exit(126);
      }
      execve(argv[0], const_cast<char**>(argv), env.data());
      _exit(127);
    }
    reader_ = pipeFds[0];
    writer_ = pipeFds[1];
    if (pid_ < 0 || write(writer_, pin.data(), pin.size()) != static_cast<ssize_t>(pin.size())) return;
    // Read once the pipe is empty: smtool reads a byte at a time and waits
    // on the next one.
    for (int i = 0; i < 1000; ++i) {
      int queued = -1;
      if (ioctl(reader_, FIONREAD, &queued) == 0 && queued == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past the last byte's copy
        waiting_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~WaitingSmtool() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_ >= 0) close(reader_);
    if (writer_ >= 0) close(writer_);
  }
  WaitingSmtool(const WaitingSmtool&) = delete;
  WaitingSmtool& operator=(const WaitingSmtool&) = delete;

  // Has taken the PIN and is still running.
  bool waiting() const { return waiting_ && pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int reader_ = -1, writer_ = -1;
  bool waiting_ = false;
};

TEST(SmtoolDumpTest, SmtoolIsNotDumpable) {
  // The test's own user, or one other than root when the test is root: a
  // root process's /proc files are root's anyway.
  const uid_t other = geteuid() == 0 ? 61004 : 0;
  const WaitingSmtool smtool(Canary(24), other, Canary(24));
  ASSERT_TRUE(smtool.waiting());
  struct stat st {};
  ASSERT_EQ(stat(("/proc/" + std::to_string(smtool.pid()) + "/status").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "its /proc files are its user's: it may be dumped";
}

bool Contains(const std::vector<std::uint8_t>& haystack, const std::string& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The mappings of `pid` (/proc/PID/smaps) whose VmFlags have every one of
// `flags`.
int MappingsFlagged(pid_t pid, const std::vector<std::string>& flags) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  int count = 0;
  for (std::string line; std::getline(smaps, line);) {
    if (line.rfind("VmFlags:", 0) != 0) continue;
    line += ' ';
    if (std::all_of(flags.begin(), flags.end(), [&](const std::string& f) { return line.find(' ' + f + ' ') != std::string::npos; })) {
      ++count;
    }
  }
  return count;
}

TEST(SmtoolDumpTest, ThePinLiesInLockedPagesThatADumpLeavesOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to dump a process that is not dumpable (gcore)";
  // A sanitized smtool maps terabytes of shadow memory: its dump would fill
  // the disk, and it is not the process users run.
  if (sm::test::kSanitized) GTEST_SKIP() << "a sanitized process is not dumped: run in the default build";
  ASSERT_TRUE(std::filesystem::exists(sm::test::kGcorePath)) << "gcore is missing: install gdb (scripts/install-deps.sh)";
  const std::string pin = Canary(24), control = Canary(24);
  const WaitingSmtool smtool(pin, 0, control);
  ASSERT_TRUE(smtool.waiting());
  // Locked (root may lock without limit) and left out of dumps.
  EXPECT_GE(MappingsFlagged(smtool.pid(), {"dd", "lo"}), 1) << "no locked page kept out of dumps";

  const sm::test::PrivateDir dir("smtool-dump");
  const std::filesystem::path corePath = sm::test::TakeCoreDump(smtool.pid(), dir.path());
  ASSERT_FALSE(corePath.empty()) << "gcore failed or wrote no dump";
  const std::vector<std::uint8_t> memory = sm::test::CoreMemory(corePath);

  ASSERT_TRUE(Contains(memory, control)) << "the dump does not even hold the control canary";
  EXPECT_FALSE(Contains(memory, pin)) << "the PIN is in the dump";
}

}  // namespace
