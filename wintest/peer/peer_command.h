// The peers' side of a Wine test run: a secret for the driver's handshake
// (devsvc/tcp_bridge.h), telling the driver under Wine which port the peer
// listens on and that secret, and running the test command to its exit
// status.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "devsvc/tcp_bridge.h"
#include "support/private_dir.h"

namespace sm::wintest::peer {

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

// A socket listening on 127.0.0.1 on a port the system chooses, and that
// port; -1 (said on stderr, prefixed with `peerName`) when it fails.
inline int ListenOnLoopback(const char* peerName, std::uint16_t& port) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "%s: listen on 127.0.0.1: %s\n", peerName, std::strerror(errno));
    if (listener >= 0) close(listener);
    return -1;
  }
  port = ntohs(address.sin_port);
  return listener;
}

// Accepts connections on `listener` until the process exits, each one served
// by `serve(fd)` on a thread of its own.
inline void AcceptInBackground(int listener, std::function<void(int)> serve) {
  std::thread([listener, serve = std::move(serve)] {
    for (;;) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread(serve, fd).detach();
    }
  }).detach();
}

using Secret = std::array<std::uint8_t, devsvc::kSecretSize>;

// A fresh secret from the system's random source; false when it gives none.
inline bool NewSecret(Secret& secret) {
  std::size_t filled = 0;
  while (filled < secret.size()) {
    const ssize_t n = getrandom(secret.data() + filled, secret.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

// What each peer's main does first: checks that it was given a command to
// run and makes the secret for the driver's handshake. Returns 0, or the
// status for main to exit with (2 without a command, 1 without a secret),
// said on stderr prefixed with `peerName`.
inline int Prepare(const char* peerName, int argc, char** argv, Secret& secret) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s COMMAND [ARGS...]\n", argv[0]);
    return 2;
  }
  if (!NewSecret(secret)) {
    std::fprintf(stderr, "%s: getrandom: %s\n", peerName, std::strerror(errno));
    return 1;
  }
  return 0;
}

// The test command of a peer's command line: everything after its name.
inline std::vector<std::string> CommandOf(int argc, char** argv) { return {argv + 1, argv + argc}; }

// The service's side of the handshake (devsvc/tcp_bridge.h) on the
// connected socket `fd`: true when the client proved `secret` for `role`.
inline bool ReadHandshake(int fd, const Secret& secret, std::uint32_t role = devsvc::kRoleDevice) {
  auto receive = [fd](std::uint8_t* p, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = recv(fd, p + got, size - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  };
  std::uint8_t hello[devsvc::kHelloSize], nonce[devsvc::kNonceSize], challenge[devsvc::kChallengeSize],
      answer[devsvc::kAnswerSize];
  if (!receive(hello, sizeof hello) || devsvc::HelloRole(hello) != role ||
      getrandom(nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) {
    return false;
  }
  devsvc::MakeChallenge(secret.data(), hello, nonce, challenge);
  return send(fd, challenge, sizeof challenge, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof challenge) &&
         receive(answer, sizeof answer) && devsvc::CheckAnswer(secret.data(), hello, nonce, answer);
}

// Records `port` and `secret` as the driver's PeerPort (REG_DWORD) and
// PeerSecret (REG_BINARY) with `wine reg import` of a file only this user
// can read, removed at once: the secret never shows on a command line. On
// failure says so on stderr, prefixed with `peerName`, and returns false.
inline bool PublishPeer(const char* peerName, std::uint16_t port, const Secret& secret) {
  std::error_code error;
  const std::string dir = sm::test::MakePrivateDir("trnusb-peer", error).string();
  if (error) {
    std::fprintf(stderr, "%s: %s\n", peerName, error.message().c_str());
    return false;
  }
  const std::string file = dir + "/peer.reg";
  {
    std::ofstream out(file);
    char word[16];
    std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(port));
    out << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\trnusb]\n"
        << "\"PeerPort\"=dword:" << word << "\n\"PeerSecret\"=hex:";
    for (std::size_t i = 0; i < secret.size(); ++i) {
      std::snprintf(word, sizeof word, "%s%02x", i == 0 ? "" : ",", secret[i]);
      out << word;
    }
    out << "\n";
  }
  const bool ok = Run({"wine", "reg", "import", file}, true) == 0;
  std::remove(file.c_str());
  rmdir(dir.c_str());
  if (!ok) std::fprintf(stderr, "%s: wine reg import failed\n", peerName);
  return ok;
}

}  // namespace sm::wintest::peer
