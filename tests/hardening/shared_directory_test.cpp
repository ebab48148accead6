// A device directory shared by a group, as the package lays it out: the
// soft token serving a directory owned by root with mode 1770 (or 3770) and
// group G, and users whose primary groups differ and who are in G only as a
// supplementary group. Every member and root may open the token in
// any order while the others keep their modules open, and a removal reaches
// them all; a user outside G is refused with a failed open, and smtool says
// what to do about it.
//
// The users are real: sm_probe processes that become uids 61001 and 61002
// (primary groups 61001 and 61002, supplementary group 61000) or the
// outsider 61003 (no supplementary group), started by the test as root.
// No system user is created; the numbers need none. Without root the test
// is skipped.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "devsvc/device_directory.h"
#include "support/child_process.h"
#include "support/soft_token_process.h"
#include "support/temp_device_dir.h"

namespace sm::hardening {
namespace {

constexpr gid_t kGroup = 61000;

// Who opens a module: root (the test's own identity), or a user of its own
// primary group with the given supplementary groups.
struct Who {
  const char* name;
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};
const Who kRoot{"root", 0, 0, {}};
const Who kMemberA{"member A", 61001, 61001, {kGroup}};
const Who kMemberB{"member B", 61002, 61002, {kGroup}};
const Who kOutsider{"outsider", 61003, 61003, {}};

// sm_probe as `who`.
std::unique_ptr<test::ChildProcess> ProbeAs(const Who& who) {
  std::vector<std::string> args;
  if (who.uid != 0) {
    args = {"--as", std::to_string(who.uid), std::to_string(who.gid)};
    for (gid_t g : who.groups) args.push_back(std::to_string(g));
  }
  return std::make_unique<test::ChildProcess>(SM_PROBE_PATH, args);
}

// Every directory above `path` lets others through: the users of the test
// must reach the device directory.
bool ReachableByOthers(const std::filesystem::path& path) {
  for (std::filesystem::path p = path.parent_path(); !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (p == p.root_path()) break;
  }
  return true;
}

struct RunResult {
  int exit = -1;
  std::string err;
};

// Runs `argv` as `who` and collects its exit status and stderr. Between
// fork and exec only system calls: the test has threads.
RunResult RunAs(const Who& who, const std::vector<std::string>& argv) {
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return {};
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(devNull, 0);
    dup2(devNull, 1);
    dup2(err[1], 2);
    if (setgroups(who.groups.size(), who.groups.data()) != 0 || setresgid(who.gid, who.gid, who.gid) != 0 ||
        setresuid(who.uid, who.uid, who.uid) != 0) {
      _exit(126);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  close(err[1]);
  RunResult r;
  char buffer[512];
  for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) r.err.append(buffer, static_cast<std::size_t>(n));
  close(err[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exit = WEXITSTATUS(status);
  return r;
}

// The creator's umask must not decide who may open what it makes.
class NarrowUmask {
 public:
  NarrowUmask() : previous_(umask(077)) {}
  ~NarrowUmask() { umask(previous_); }
  NarrowUmask(const NarrowUmask&) = delete;
  NarrowUmask& operator=(const NarrowUmask&) = delete;

 private:
  mode_t previous_;
};

class GroupDeviceDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as the users of the group (uids 61001-61003)";
    if (!ReachableByOthers(dir_.path())) {
      GTEST_SKIP() << "the users of the test cannot reach " << dir_.path() << ": set TMPDIR to a directory they can";
    }
  }

  // Gives the device directory to root and the group, with `mode`, and
  // starts the soft token (as root, primary group 0) on it.
  void Serve(mode_t mode) {
    ASSERT_EQ(chown(dir_.path().c_str(), 0, kGroup), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), mode), 0);
    token_ = std::make_unique<test::SoftTokenProcess>(dir_.path());
    ASSERT_TRUE(token_->ok()) << token_->log();
  }

  // Every file the library and the service made in the device directory,
  // but the control socket (the service's alone), belongs to the group with
  // read and write for it.
  void ExpectEverythingIsTheGroups() {
    const std::string control = devsvc::ControlSocketName();
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path().filename() == control) continue;
      struct stat st {};
      ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_gid, kGroup) << entry.path();
      EXPECT_EQ(st.st_mode & 0777, 0660u) << entry.path();
    }
  }

  NarrowUmask umask_;
  test::TempDeviceDir dir_;
  std::unique_ptr<test::SoftTokenProcess> token_;
};

TEST_F(GroupDeviceDirectoryTest, EveryMemberAndRootOpenInAnyOrderAndHearTheRemoval) {
  const struct {
    const char* what;
    mode_t mode;
    std::vector<Who> order;
  } kCases[] = {
      {"root first, sticky directory", 01770, {kRoot, kMemberA, kMemberB}},
      {"root last, sticky directory", 01770, {kMemberA, kMemberB, kRoot}},
      {"root last, sticky and setgid directory", 03770, {kMemberA, kMemberB, kRoot}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Serve(c.mode));
    // Each opens while the modules of those before it stay open.
    std::vector<std::unique_ptr<test::ChildProcess>> probes;
    for (const Who& who : c.order) {
      probes.push_back(ProbeAs(who));
      test::ChildProcess& probe = *probes.back();
      ASSERT_TRUE(probe.started());
      unsigned status = 0, handle = 0;
      const std::string opened = probe.Ask("open 0 0");
      ASSERT_EQ(std::sscanf(opened.c_str(), "%u %u", &status, &handle), 2) << who.name << ": " << opened;
      ASSERT_EQ(status, 0u) << who.name << " could not open the token";
      EXPECT_EQ(probe.Ask("watch " + std::to_string(handle)), "0") << who.name;
    }
    ExpectEverythingIsTheGroups();
    ASSERT_EQ(token_->Control("remove"), 0);
    for (std::size_t i = 0; i < probes.size(); ++i) {
      EXPECT_EQ(probes[i]->Ask("removed"), "removed 1") << c.order[i].name;
    }
    probes.clear();
    token_.reset();
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove(entry.path());
  }
}

// A user outside the group may not use the directory: the open fails as one
// that finds no device (1), not as a system failure, and smtool says whose
// the token is and how to join them.
TEST_F(GroupDeviceDirectoryTest, AUserOutsideTheGroupIsRefusedAndToldHowToJoinIt) {
  ASSERT_NO_FATAL_FAILURE(Serve(01770));
  // The library's objects exist already, made by a member.
  auto member = ProbeAs(kMemberA);
  unsigned status = 0, handle = 0;
  ASSERT_EQ(std::sscanf(member->Ask("open 0 0").c_str(), "%u %u", &status, &handle), 2);
  ASSERT_EQ(status, 0u);

  auto outsider = ProbeAs(kOutsider);
  EXPECT_EQ(outsider->Ask("open 0 0"), "1 0");

  const RunResult r = RunAs(kOutsider, {SMTOOL_PATH, "info"});
  EXPECT_EQ(r.exit, 3) << r.err;
  const ::group* named = getgrgid(kGroup);
  const std::string group = named != nullptr ? named->gr_name : std::to_string(kGroup);
  for (const std::string& part : {"permission denied: the token in " + dir_.path().string() +
                                      " is for the members of group " + group,
                                  "`sudo usermod -aG " + group + " ", std::string("`sudo adduser "),
                                  std::string("then log in again")}) {
    EXPECT_NE(r.err.find(part), std::string::npos) << part << "\nin: " << r.err;
  }
}

}  // namespace
}  // namespace sm::hardening
