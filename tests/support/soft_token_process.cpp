/*
 * Runs the soft token daemon as a child process for tests. The constructor creates a private state
 * directory, runs the init command to its end and then calls Start, which launches the daemon and
 * reads its log until it reports that it is serving. Start, End and Restart share the process id,
 * the log pipe and the thread that drains it, so a running daemon has to be ended before it is
 * started again. Control commands run as separate short-lived processes whose exit code is the
 * result.
 */
#include "support/soft_token_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "support/private_dir.h"

extern char** environ;

namespace sm::test {
namespace {

// argv[0] is used as a path, without a PATH search. A negative descriptor leaves that stream
// inherited; otherwise dup2 gives the child a copy without the close-on-exec flag. Returns -1 when
// the process cannot be started.
pid_t Spawn(const std::vector<std::string>& args, int stdoutFd, int stderrFd) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

SoftTokenProcess::SoftTokenProcess(const std::filesystem::path& deviceDir, bool tcp)
    : deviceDir_(deviceDir), tcp_(tcp) {
  // The store lives apart from the device directory: the daemon refuses a
  // state directory inside it.
  std::error_code error;
  stateRoot_ = MakePrivateDir("smtoken-state", error);
  if (error) return;
  const std::string state = (stateRoot_ / "state").string();
  // The secrets' files too: nothing but the service's sockets and the
  // library's named objects belongs in the device directory.
  const std::filesystem::path pinFile = stateRoot_ / "pin.txt";
  const std::filesystem::path passwordFile = stateRoot_ / "secure-password.txt";
  // The temporary stream closes at the end of the statement, so the file is complete before init
  // reads it.
  std::ofstream(pinFile) << kSoftTokenPin << "\n";
  std::ofstream(passwordFile) << kSoftTokenSecurePassword << "\n";
  const pid_t init = Spawn({SMTOKEND_PATH, "init", "--state-dir", state, "--pin-file", pinFile.string(),
                            "--secure-password-file", passwordFile.string(), "--kdf-iterations", "1000", "--weak-kdf-for-tests"},
                           -1, -1);
  int status = 0;
  // When init fails, Start is not reached and no daemon runs.
  if (init < 0 || waitpid(init, &status, 0) != init || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return;
  Start();
}

bool SoftTokenProcess::Start() {
  serving_ = false;
  log_.clear();
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  std::vector<std::string> serve = {SMTOKEND_PATH, "--state-dir", (stateRoot_ / "state").string(), "--device-dir",
                                    deviceDir_.string()};
  const std::filesystem::path secretFile = stateRoot_ / "bridge";
  if (tcp_) {
    // Port 0 lets the system pick a free one; the real number is read back from the secret file.
    for (const char* a : {"--tcp-listen", "127.0.0.1:0", "--tcp-secret-file"}) serve.push_back(a);
    serve.push_back(secretFile.string());
  }
  // The parent's write end is closed right afterwards, or reading the log would not end when the
  // daemon exits.
  pid_ = Spawn(serve, -1, pipeFds[1]);
  ::close(pipeFds[1]);
  stderr_ = pipeFds[0];
  if (pid_ < 0) return false;
  // Ready once it says so; the rest of its log is drained until it exits.
  char c;
  while (log_.find("serving") == std::string::npos && ::read(stderr_, &c, 1) == 1) log_.push_back(c);
  // The loop also stops at end of file, so the text decides whether the daemon became ready or
  // died.
  serving_ = log_.find("serving") != std::string::npos;
  if (serving_ && tcp_) {
    // Written before the daemon says it is serving.
    std::ifstream in(secretFile);
    // Reads words in pairs, such as port and its number; other words are skipped.
    for (std::string word; in >> word;) {
      if (word == "port") in >> tcpPort_;
      if (word == "secret") in >> tcpSecretHex_;
    }
    serving_ = tcpPort_ != 0 && tcpSecretHex_.size() == 64;
  }
  // Without a reader the daemon could block on a full pipe. The descriptor is captured by value,
  // so the thread touches no member.
  drain_ = std::thread([fd = stderr_] {
    char buffer[512];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  });
  return serving_;
}

bool SoftTokenProcess::Restart() {
  // Refuses while a daemon is held or no state directory exists. The store is reused, without
  // another init.
  if (pid_ > 0 || stateRoot_.empty()) return false;
  return Start();
}

int SoftTokenProcess::Control(const std::string& command) const { return RunControl(command, nullptr); }

int SoftTokenProcess::Control(const std::string& command, std::string& reply) const {
  return RunControl(command, &reply);
}

int SoftTokenProcess::RunControl(const std::string& command, std::string* reply) const {
  std::vector<std::string> args = {SMTOKEND_PATH, "ctl", "--device-dir", deviceDir_.string()};
  std::istringstream words(command);
  // Splits on whitespace with no quoting, so an argument cannot contain a space.
  for (std::string word; words >> word;) args.push_back(word);
  int out[2] = {-1, -1};
  if (reply != nullptr && pipe2(out, O_CLOEXEC) != 0) return -1;
  const pid_t pid = Spawn(args, out[1], -1);
  if (out[1] >= 0) ::close(out[1]);
  if (out[0] >= 0) {
    reply->clear();
    char buffer[512];
    // Reads to end of file before waiting, since a child blocked on a full pipe would not exit.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) reply->append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void SoftTokenProcess::End(int signal) {
  if (pid_ > 0) {
    // The wait has to come before the join: the drain thread ends when the daemon's end of the
    // pipe closes.
    kill(pid_, signal);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  serving_ = false;
  // The daemon's end of the log pipe closed with it.
  if (drain_.joinable()) drain_.join();
  if (stderr_ >= 0) ::close(stderr_);
  stderr_ = -1;
}

SoftTokenProcess::~SoftTokenProcess() {
  End(SIGTERM);
  if (!stateRoot_.empty()) {
    std::error_code ec;
    // Runs after the daemon is gone, and the error_code form does not throw on a failed removal.
    std::filesystem::remove_all(stateRoot_, ec);
  }
}

}  // namespace sm::test
