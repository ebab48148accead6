// SoftTokenProcess on Windows: a fresh smtokend from the Linux-side
// supervisor (wintest/peer/token_peer), one per object.
//
// The supervisor's address is $SECMODULE_TEST_TOKEN, "PORT:HEX" (its
// loopback port and its secret). A connection to it opens with the handshake
// of devsvc/tcp_bridge.h (control role) and then carries lines: "start" is
// answered with "ok PORT HEX" (the new token's TCP listener and secret) or
// "error ...", "stop" with "ok" once the token has stopped; the end of the
// connection stops the token too.
#include "support/soft_token_process.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdlib>
#include <vector>

namespace sm::test {
namespace {

bool ParseHex(const std::string& hex, std::uint8_t* out, std::size_t size) {
  if (hex.size() != 2 * size) return false;
  for (std::size_t i = 0; i < size; ++i) {
    char* end = nullptr;
    const std::string pair = hex.substr(2 * i, 2);
    const unsigned long v = std::strtoul(pair.c_str(), &end, 16);
    if (end != pair.c_str() + 2) return false;
    out[i] = static_cast<std::uint8_t>(v);
  }
  return true;
}

bool SendLine(SOCKET s, const std::string& line) {
  const std::string text = line + "\n";
  return send(s, text.data(), static_cast<int>(text.size()), 0) == static_cast<int>(text.size());
}

// One line without its '\n'; false at the end of the connection.
bool ReadLine(SOCKET s, std::string& line) {
  line.clear();
  char c;
  while (recv(s, &c, 1, 0) == 1) {
    if (c == '\n') return true;
    line.push_back(c);
  }
  return false;
}

}  // namespace

SoftTokenProcess::SoftTokenProcess(const std::filesystem::path&, bool) : supervisor_(INVALID_SOCKET) {
  const char* address = std::getenv("SECMODULE_TEST_TOKEN");
  const std::string text = address != nullptr ? address : "";
  const std::size_t colon = text.find(':');
  BridgePeer supervisor;
  if (colon == std::string::npos ||
      !ParseHex(text.substr(colon + 1), supervisor.secret.data(), supervisor.secret.size())) {
    log_ = "no supervisor: run the test under wintest/peer/token_peer ($SECMODULE_TEST_TOKEN is not PORT:HEX)";
    return;
  }
  supervisor.port = static_cast<std::uint16_t>(std::strtoul(text.substr(0, colon).c_str(), nullptr, 10));
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    log_ = "WSAStartup failed";
    return;
  }
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(supervisor.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET || connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (s != INVALID_SOCKET) closesocket(s);
    log_ = "cannot reach the supervisor on 127.0.0.1:" + std::to_string(supervisor.port);
    return;
  }
  supervisor_ = s;
  std::string reply;
  if (!ClientHandshake(s, supervisor, devsvc::kRoleControl) || !SendLine(s, "start") || !ReadLine(s, reply)) {
    log_ = "the supervisor closed the connection";
    return;
  }
  // "ok PORT HEX"
  const std::size_t space = reply.find(' ', 3);
  if (reply.rfind("ok ", 0) != 0 || space == std::string::npos ||
      !ParseHex(reply.substr(space + 1), peer_.secret.data(), peer_.secret.size())) {
    log_ = reply;
    return;
  }
  peer_.port = static_cast<std::uint16_t>(std::strtoul(reply.substr(3, space - 3).c_str(), nullptr, 10));
  tcpPort_ = peer_.port;
  tcpSecretHex_ = reply.substr(space + 1);
  if (!WriteBridgePeer(peer_)) {
    log_ = "cannot write PeerPort and PeerSecret for the driver";
    return;
  }
  serving_ = true;
}

SoftTokenProcess::~SoftTokenProcess() {
  if (supervisor_ == INVALID_SOCKET) return;
  const SOCKET s = static_cast<SOCKET>(supervisor_);
  std::string reply;
  if (SendLine(s, "stop")) ReadLine(s, reply);  // returns once the token has stopped
  closesocket(s);
}

int SoftTokenProcess::Control(const std::string& command) const {
  const std::string reply = BridgeControl(peer_, command);
  if (reply.empty()) return 2;
  return reply.rfind("ok", 0) == 0 ? 0 : 1;
}

}  // namespace sm::test
