// The peers' side of a Wine test run: telling the driver under Wine which
// port the peer listens on, and running the test command to its exit status.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace sm::wintest::peer {

// The driver's service key in the Wine registry; the driver reads PeerPort here.
inline constexpr const char* kServiceKey = "HKLM\\System\\CurrentControlSet\\Services\\trnusb";

// Runs `command` (searched on PATH) and waits for it. Returns its exit
// status, 128 + the signal that ended it, or -1 when it could not be started
// or waited for. With `quietStdout` its stdout goes to /dev/null, so that
// the peer's own steps leave the test command's stdout to the test command.
inline int Run(const std::vector<std::string>& command, bool quietStdout = false) {
  std::vector<char*> argv;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (quietStdout) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, STDOUT_FILENO);
    }
    execvp(argv[0], argv.data());
    std::perror(argv[0]);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Records `port` as the driver's PeerPort. On failure says so on stderr,
// prefixed with `peerName`, and returns false.
inline bool PublishPeerPort(const char* peerName, const std::string& port) {
  if (Run({"wine", "reg", "add", kServiceKey, "/v", "PeerPort", "/t", "REG_DWORD", "/d", port, "/f"}, true) == 0) {
    return true;
  }
  std::fprintf(stderr, "%s: wine reg add failed\n", peerName);
  return false;
}

}  // namespace sm::wintest::peer
