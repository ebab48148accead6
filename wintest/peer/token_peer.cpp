// token_peer: the supervisor of the soft-token suites under Wine. It runs
// the command it is given (a Win32 test program under Wine) with
// SECMODULE_TEST_TOKEN=PORT:HEX in its environment, the loopback port it
// listens on and a fresh secret, and starts a fresh soft token (smtokend
// with its TCP listener, tests/support/soft_token_process.h) for each
// connection that asks: after the handshake of devsvc/tcp_bridge.h
// (control role), "start" is answered with "ok PORT HEX" (the token's
// listener and secret, which the Win32 side hands to the test driver) or
// "error ...", "stop" stops the token and is answered with "ok"; the end of
// the connection stops it too. Exits with the command's exit status.
//
//   token_peer COMMAND [ARGS...]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "peer_command.h"
#include "support/private_dir.h"
#include "support/soft_token_process.h"

namespace {

namespace peer = sm::wintest::peer;

bool ReadLine(int fd, std::string& line) {
  line.clear();
  char c;
  while (recv(fd, &c, 1, 0) == 1) {
    if (c == '\n') return true;
    if (line.size() < 256) line.push_back(c);
  }
  return false;
}

void SendLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// One client: at most one token, for as long as it wants it.
void Serve(int fd, const peer::Secret& secret) {
  if (!peer::ReadHandshake(fd, secret, sm::devsvc::kRoleControl)) {
    std::fprintf(stderr, "token_peer: a connection without the secret, closed\n");
    close(fd);
    return;
  }
  std::string deviceDir;
  std::unique_ptr<sm::test::SoftTokenProcess> token;
  auto stop = [&] {
    token.reset();
    if (!deviceDir.empty()) std::filesystem::remove_all(deviceDir);
    deviceDir.clear();
  };
  for (std::string line; ReadLine(fd, line);) {
    if (line == "start" && !token) {
      // Its own device directory: the Unix sockets of one token apart from
      // every other's.
      std::error_code error;
      deviceDir = sm::test::MakePrivateDir("token-peer", error).string();
      if (error) {
        SendLine(fd, "error mkdtemp failed: " + error.message());
        continue;
      }
      token = std::make_unique<sm::test::SoftTokenProcess>(deviceDir, true);
      if (token->ok()) {
        SendLine(fd, "ok " + std::to_string(token->tcpPort()) + " " + token->tcpSecretHex());
      } else {
        std::string log = token->log();
        std::replace(log.begin(), log.end(), '\n', ' ');
        stop();
        SendLine(fd, "error the soft token did not start: " + log);
      }
    } else if (line == "stop") {
      stop();
      SendLine(fd, "ok");
    } else {
      SendLine(fd, "error unknown request '" + line + "'");
    }
  }
  stop();
  close(fd);
}

std::string Hex(const peer::Secret& secret) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t b : secret) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0xF]);
  }
  return hex;
}

}  // namespace

int main(int argc, char** argv) {
  peer::Secret secret;
  if (const int status = peer::Prepare("token_peer", argc, argv, secret); status != 0) return status;
  std::uint16_t port = 0;
  const int listener = peer::ListenOnLoopback("token_peer", port);
  if (listener < 0) return 1;
  // The environment of a process is its user's alone to read
  // (/proc/PID/environ is 0400), unlike its command line.
  const std::string value = std::to_string(port) + ":" + Hex(secret);
  setenv("SECMODULE_TEST_TOKEN", value.c_str(), 1);
  // The acceptor runs until the process exits with the command's status.
  peer::AcceptInBackground(listener, [secret](int fd) { Serve(fd, secret); });
  return peer::Run(peer::CommandOf(argc, argv));
}
