/*
 * Runs a child program on POSIX with two pipes as its stdin and stdout. The constructor spawns it
 * and keeps the parent's pipe ends, over which Write and Read move raw bytes. Wait closes both
 * ends before it reaps the child, so that a program reading to the end of its input can finish.
 * Kill and the destructor both go through Wait, where waited_ keeps the closing and reaping to one
 * time.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace sm::test {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves close-on-exec off on the copies, so the child keeps its stdin and stdout while the
  // pipes' original descriptors close at exec.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  started_ = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // With this write end still open in the parent, Read would never see the end of the child's
  // output.
  close(out[1]);
  if (!started_) {
    close(in[1]);
    close(out[0]);
    return;
  }
  // A child that dies early must not take the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  process_ = static_cast<std::uintptr_t>(pid);
  toChild_ = static_cast<std::uintptr_t>(in[1]);
  fromChild_ = static_cast<std::uintptr_t>(out[0]);
}

ChildProcess::~ChildProcess() { Wait(); }

bool ChildProcess::Write(const std::string& text) {
  return write(static_cast<int>(toChild_), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::size_t ChildProcess::Read(char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = read(static_cast<int>(fromChild_), buffer, size);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void ChildProcess::ClosePipes() {
  close(static_cast<int>(toChild_));
  close(static_cast<int>(fromChild_));
}

void ChildProcess::Kill() {
  if (!started_ || waited_) return;
  kill(static_cast<pid_t>(process_), SIGKILL);
  Wait();
}

int ChildProcess::Wait() {
  if (!started_ || waited_) return status_;
  waited_ = true;
  ClosePipes();
  int status = 0;
  pid_t r;
  do {
    r = waitpid(static_cast<pid_t>(process_), &status, 0);
  } while (r < 0 && errno == EINTR);
  // An exit with status 3 gives 3; a child ended by a signal has no exit status and gives -1.
  status_ = r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return status_;
}

}  // namespace sm::test
