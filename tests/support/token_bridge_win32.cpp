// rand_s, from msvcrt (RtlGenRandom).
#define _CRT_RAND_S
#include <stdlib.h>

#include "support/token_bridge.h"

// winsock2.h before windows.h, which would bring the old winsock.h.
#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <vector>


namespace sm::test {
namespace {

constexpr const char* kServiceKey = "System\\CurrentControlSet\\Services\\trnusb";

// The static initialiser runs once even with concurrent callers, and its result, failure included,
// is what later calls return.
bool StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

}  // namespace

// The port goes into `peer` last, but the secret is read straight into it, so after a false return
// its contents are not usable.
bool ReadBridgePeer(BridgePeer& peer) {
  DWORD port = 0;
  DWORD size = sizeof port;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, kServiceKey, "PeerPort", RRF_RT_REG_DWORD, nullptr, &port, &size) !=
          ERROR_SUCCESS ||
      port == 0 || port > 0xFFFF) {
    return false;
  }
  // `size` carries the buffer's capacity in and the stored length out. A longer value makes the
  // call fail; a shorter one succeeds and is caught by the comparison.
  size = static_cast<DWORD>(peer.secret.size());
  if (RegGetValueA(HKEY_LOCAL_MACHINE, kServiceKey, "PeerSecret", RRF_RT_REG_BINARY, nullptr, peer.secret.data(),
                   &size) != ERROR_SUCCESS ||
      size != peer.secret.size()) {
    return false;
  }
  peer.port = static_cast<std::uint16_t>(port);
  return true;
}

bool WriteBridgePeer(const BridgePeer& peer) {
  const DWORD port = peer.port;
  return RegSetKeyValueA(HKEY_LOCAL_MACHINE, kServiceKey, "PeerPort", REG_DWORD, &port, sizeof port) ==
             ERROR_SUCCESS &&
         RegSetKeyValueA(HKEY_LOCAL_MACHINE, kServiceKey, "PeerSecret", REG_BINARY, peer.secret.data(),
                         static_cast<DWORD>(peer.secret.size())) == ERROR_SUCCESS;
}

bool ClientHandshake(std::uintptr_t socket, const BridgePeer& peer, std::uint32_t role) {
  const SOCKET s = static_cast<SOCKET>(socket);
  // TCP may deliver a message in pieces, so this loops until `size` bytes are in. An error or a
  // closed connection ends it with false.
  auto receive = [s](std::uint8_t* p, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
      const int n = recv(s, reinterpret_cast<char*>(p + got), static_cast<int>(size - got), 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  };
  auto sendAll = [s](const std::uint8_t* p, std::size_t size) {
    return send(s, reinterpret_cast<const char*>(p), static_cast<int>(size), 0) == static_cast<int>(size);
  };
  std::uint8_t nonce[devsvc::kNonceSize], hello[devsvc::kHelloSize], challenge[devsvc::kChallengeSize],
      answer[devsvc::kAnswerSize];
  // rand_s yields one unsigned at a time, so kNonceSize has to be a multiple of its size, or the
  // last copy would run past the nonce.
  for (std::size_t i = 0; i < sizeof nonce; i += sizeof(unsigned)) {
    unsigned word = 0;
    if (rand_s(&word) != 0) return false;
    std::memcpy(nonce + i, &word, sizeof word);
  }
  devsvc::MakeHello(nonce, role, hello);
  // The order matters: each step runs only if the one before succeeded, so the answer goes out
  // only after AnswerChallenge has accepted the challenge.
  const bool ok = sendAll(hello, sizeof hello) && receive(challenge, sizeof challenge) &&
                  devsvc::AnswerChallenge(peer.secret.data(), hello, challenge, answer) &&
                  sendAll(answer, sizeof answer);
  // Wipes the answer on failure too; unlike memset, this call is not optimised away.
  SecureZeroMemory(answer, sizeof answer);
  return ok;
}

std::string BridgeControl(const BridgePeer& peer, const std::string& line) {
  if (!StartWinsock()) return {};
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(peer.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string message = line + "\n";
    const bool sent = ClientHandshake(s, peer, devsvc::kRoleControl) &&
                      send(s, message.data(), static_cast<int>(message.size()), 0) == static_cast<int>(message.size());
    char buffer[512];
    // The reply ends when the service closes the connection, not at '\n', so pieces are appended
    // until recv returns 0 or an error. Without a complete send nothing is read and the reply
    // stays empty.
    for (int n; sent && (n = recv(s, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  }
  closesocket(s);
  return reply;
}

}  // namespace sm::test
