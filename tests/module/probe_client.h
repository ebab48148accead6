// The test side of sm_probe (probe.cpp): another process using the library,
// driven line by line.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

extern char** environ;

namespace sm::test {

// One sm_probe process; the destructor ends it unless it was killed.
class Probe {
 public:
  Probe() {
    int toChild[2], fromChild[2];
    EXPECT_EQ(pipe2(toChild, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    char* argv[] = {const_cast<char*>(SM_PROBE_PATH), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, SM_PROBE_PATH, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    in_ = fdopen(toChild[1], "w");
    out_ = fdopen(fromChild[0], "r");
  }
  ~Probe() {
    if (pid_ > 0) {
      std::fputs("quit\n", in_);
      std::fflush(in_);
      waitpid(pid_, nullptr, 0);
    }
    std::fclose(in_);
    std::fclose(out_);
  }
  std::string Ask(const std::string& command) {
    Send(command);
    return Receive();
  }
  void Send(const std::string& command) {
    std::fprintf(in_, "%s\n", command.c_str());
    std::fflush(in_);
  }
  std::string Receive() {
    char line[256] = {};
    if (std::fgets(line, sizeof line, out_) == nullptr) return "eof";
    line[std::strcspn(line, "\n")] = '\0';
    return line;
  }
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

}  // namespace sm::test
