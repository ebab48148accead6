// secmodule.dll through the test driver to the real soft token: smtokend
// with its loopback TCP listener, started by wintest/bridge-ctl.sh on a
// provisioned token, the driver holding its port and secret. The removal is
// made through the soft token's own control (its TCP listener with the
// control role), so the test needs no Unix program.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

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

// The driver sends the secret it holds: with a wrong one the soft token
// closes the connection unanswered and the open fails; the soft token
// refuses a control line with it too.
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

}  // namespace
