// secmodule.dll through the test driver to the real soft token: smtokend
// with its loopback TCP listener, started by wintest/bridge-ctl.sh on a
// provisioned token, the driver holding its port and secret. The removal is
// made through the soft token's own control (its TCP listener with the
// control role), so the test needs no Unix program.
// winsock2.h before windows.h, which would bring the old winsock.h.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "devsvc/tcp_bridge.h"

#include "secmodule/secmodule.h"
#include "support/soft_token_process.h"
#include "support/token_bridge.h"

namespace {

using sm::test::BridgeControl;
using sm::test::BridgePeer;

class BridgeTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sm::test::ReadBridgePeer(peer_)) << "no PeerPort and PeerSecret for the driver"; }
  BridgePeer peer_;
};

TEST_F(BridgeTest, ModulesInOneProcessWorkUntilTheRemovalAndAgainAfterInsertion) {
  std::uint32_t first = 0, second = 0;
  ASSERT_EQ(SM_OpenSecModule(&first, 0, 0), SM_OK);
  ASSERT_EQ(SM_OpenSecModule(&second, 0, 0), SM_OK);
  // The soft token's own answers: its PIN, and random bytes over two chunks.
  EXPECT_EQ(SM_Login(first, "not-the-pin"), SM_E_NULL_ARGUMENT);
  ASSERT_EQ(SM_Login(first, sm::test::kSoftTokenPin), SM_OK);
  std::vector<std::uint8_t> random(3000, 0);
  ASSERT_EQ(SM_GenRandom(second, random.data(), static_cast<std::uint32_t>(random.size())), SM_OK);
  EXPECT_FALSE(std::all_of(random.begin() + 2032, random.end(), [](std::uint8_t b) { return b == 0; }));

  HANDLE removed[2];
  for (int i = 0; i < 2; ++i) {
    removed[i] = CreateEventA(nullptr, FALSE, FALSE, nullptr);  // auto-reset: each signal is seen once
    ASSERT_NE(removed[i], nullptr);
    ASSERT_EQ(SM_SetRemoveEvent(i == 0 ? first : second,
                                static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(removed[i]))),
              SM_OK);
  }
  ASSERT_EQ(BridgeControl(peer_, "remove"), "ok removed\n");
  EXPECT_EQ(WaitForMultipleObjects(2, removed, TRUE, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(SM_GenRandom(second, random.data(), 16), SM_E_NOT_OPEN);
  std::uint32_t status = 0;
  EXPECT_EQ(SM_GetSecModuleStatus(first, &status), SM_E_NOT_OPEN);
  EXPECT_EQ(SM_CloseSecModule(first), SM_OK);
  EXPECT_EQ(SM_CloseSecModule(second), SM_OK);
  for (HANDLE h : removed) {
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "an event was signalled twice";
    CloseHandle(h);
  }

  std::uint32_t out = 0;
  EXPECT_EQ(SM_OpenSecModule(&out, 0, 0), SM_E_OPEN_FAILED) << "the token is out";
  ASSERT_EQ(BridgeControl(peer_, "insert"), "ok inserted\n");
  std::uint32_t again = 0;
  ASSERT_EQ(SM_OpenSecModule(&again, 0, 0), SM_OK);
  EXPECT_EQ(SM_GetSecModuleStatus(again, &status), SM_OK);
  EXPECT_EQ(status & 1, 0u) << "the login ended with the power";
  EXPECT_EQ(SM_Login(again, sm::test::kSoftTokenPin), SM_OK);
  EXPECT_EQ(SM_CloseSecModule(again), SM_OK);
}

// The driver proves the secret it holds: with a wrong one the soft token's
// proof does not check out and the open fails; the control line of a client
// with it is refused too.
TEST_F(BridgeTest, AWrongSecretOpensNothing) {
  BridgePeer wrong = peer_;
  wrong.secret[0] ^= 0x80;
  EXPECT_EQ(BridgeControl(wrong, "status"), "");
  EXPECT_EQ(BridgeControl(peer_, "status").rfind("ok present=yes", 0), 0u);
  ASSERT_TRUE(sm::test::WriteBridgePeer(wrong));
  std::uint32_t handle = 0;
  const std::uint16_t refused = SM_OpenSecModule(&handle, 0, 0);
  ASSERT_TRUE(sm::test::WriteBridgePeer(peer_));
  EXPECT_EQ(refused, SM_E_OPEN_FAILED);
  ASSERT_EQ(SM_OpenSecModule(&handle, 0, 0), SM_OK);
  EXPECT_EQ(SM_CloseSecModule(handle), SM_OK);
}

// A process that took the port (the soft token died and left its secret
// file): it listens there, takes what a client sends, answers with a
// challenge it cannot make right, and keeps reading until the client gives
// up. The driver's open and the control client each send their hello (a
// nonce and the role) and nothing more: no secret, no request, no line.
TEST_F(BridgeTest, APortSquatterLearnsOnlyTheClientsNonce) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  const struct {
    const char* name;
    std::uint32_t role;
    std::function<void(const BridgePeer&)> client;  // refused: checks its outcome
  } kClients[] = {
      {"the driver's open", sm::devsvc::kRoleDevice,
       [](const BridgePeer& squatted) {
         ASSERT_TRUE(sm::test::WriteBridgePeer(squatted));
         std::uint32_t handle = 0;
         EXPECT_EQ(SM_OpenSecModule(&handle, 0, 0), SM_E_OPEN_FAILED);
       }},
      {"a control line", sm::devsvc::kRoleControl,
       [](const BridgePeer& squatted) { EXPECT_EQ(BridgeControl(squatted, "status"), ""); }},
  };
  for (const auto& k : kClients) {
    SCOPED_TRACE(k.name);
    const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(listener, INVALID_SOCKET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::vector<std::uint8_t> received;
    std::thread squatter([&] {
      const SOCKET s = accept(listener, nullptr, nullptr);
      if (s == INVALID_SOCKET) return;
      std::uint8_t buffer[512];
      bool challenged = false;
      for (int n; (n = recv(s, reinterpret_cast<char*>(buffer), sizeof buffer, 0)) > 0;) {
        received.insert(received.end(), buffer, buffer + n);
        if (!challenged && received.size() >= sm::devsvc::kHelloSize) {
          // A fresh nonce and a proof made without the secret.
          std::vector<char> challenge(sm::devsvc::kChallengeSize, 0x3C);
          send(s, challenge.data(), static_cast<int>(challenge.size()), 0);
          challenged = true;
        }
      }
      closesocket(s);
    });
    BridgePeer squatted = peer_;
    squatted.port = ntohs(address.sin_port);
    k.client(squatted);
    squatter.join();
    closesocket(listener);
    ASSERT_TRUE(sm::test::WriteBridgePeer(peer_));
    ASSERT_EQ(received.size(), sm::devsvc::kHelloSize) << "the client sent more than its hello";
    EXPECT_EQ(sm::devsvc::HelloRole(received.data()), k.role);
    EXPECT_EQ(std::search(received.begin(), received.end(), peer_.secret.begin(), peer_.secret.begin() + 8),
              received.end())
        << "the hello holds the secret";
  }
  // The real service still admits the driver.
  std::uint32_t handle = 0;
  ASSERT_EQ(SM_OpenSecModule(&handle, 0, 0), SM_OK);
  EXPECT_EQ(SM_CloseSecModule(handle), SM_OK);
}

}  // namespace

