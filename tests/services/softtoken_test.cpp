// End to end: the library's exports against the soft token daemon, a
// freshly provisioned one for each test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "secmodule/secmodule.h"
#include "support/child_process.h"
#include "support/remove_event.h"
#include "support/soft_token_process.h"
#include "support/temp_device_dir.h"

namespace sm::test {
namespace {

// Drives the library's exported calls against a live soft token process and checks what comes
// back. The fixture makes a device directory, starts a token on it, opens a module into handle_
// and closes whatever handle_ holds at teardown, so a test that reopens has to store the new
// handle there. Several tests log in before they use memory or keys, while secure memory takes its
// password with the call itself. Stored data is usually written through one call, read back
// through its counterpart and compared. The last two tests pull the token out and count the remove
// events.
constexpr const char* kPin = kSoftTokenPin;
constexpr const char* kSecurePassword = kSoftTokenSecurePassword;
// Token status words: a PIN or password blocked after its last try.
constexpr std::uint16_t kBlocked = 0x8369;

// The step of 11 is odd, so the values repeat only after 256 bytes, and two different seeds differ
// at every position. Seed 3 gives 3, 14, 25 and reaches 256, stored as 0, at index 23.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 11);
  return bytes;
}

class SoftTokenTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, but TearDown still runs, then with handle_ at 0 if
  // the module was not opened.
  void SetUp() override {
    ASSERT_TRUE(token_.ok()) << token_.log();
    ASSERT_EQ(SM_OpenSecModule(&handle_, 0, 0), SM_OK);
  }
  // The result is not checked, because a test may end with the token already pulled out.
  void TearDown() override { SM_CloseSecModule(handle_); }

  void Login() { ASSERT_EQ(SM_Login(handle_, kPin), SM_OK); }

  // Declared before token_, whose initialiser needs the path. Members are destroyed in reverse
  // order, so the token process object goes before its directory.
  TempDeviceDir dir_;
  SoftTokenProcess token_{dir_.path()};
  std::uint32_t handle_ = 0;
};

TEST_F(SoftTokenTest, LoginWithTheProvisionedPinAndLogout) {
  EXPECT_EQ(SM_Login(handle_, kPin), SM_OK);
  EXPECT_EQ(SM_Logout(handle_), SM_OK);
}

TEST_F(SoftTokenTest, AnImportedModuleSharesTheChannelWhileItsOpenerIsConnected) {
  Login();
  std::uint32_t channel = 0, imported = 0, status = 0;
  ASSERT_EQ(SM_GetDeviceHandle(handle_, &channel), SM_OK);
  ASSERT_EQ(SM_ImportDeviceHandle(channel, &imported), SM_OK);
  // Its own connection, the opener's channel and login.
  ASSERT_EQ(SM_GetSecModuleStatus(imported, &status), SM_OK);
  // The imported module has made no SM_Login of its own, so a set bit 0 has to come from the
  // channel it shares. The mask leaves the other status bits open.
  EXPECT_EQ(status & 1, 1u);
  // Closing the imported module ends its connection and sends no close
  // request: the opener's channel and login go on.
  ASSERT_EQ(SM_CloseSecModule(imported), SM_OK);
  ASSERT_EQ(SM_GetSecModuleStatus(handle_, &status), SM_OK);
  EXPECT_EQ(status & 1, 1u);
}

TEST_F(SoftTokenTest, WrongPinsCountDownToALockoutThatOutlivesTheModule) {
  EXPECT_EQ(SM_Login(handle_, "wrong-1"), SM_E_NULL_ARGUMENT);
  EXPECT_EQ(SM_Login(handle_, kPin), SM_OK);  // a success restores the tries
  // A wrong PIN is reported as SM_E_NULL_ARGUMENT while tries remain to be counted, and the third
  // miss still gets that code. Had the success above not restored the tries, "wrong-1" would count
  // too and the last round would already return kBlocked.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(SM_Login(handle_, "wrong-2"), SM_E_NULL_ARGUMENT);
  }
  EXPECT_EQ(SM_Login(handle_, kPin), kBlocked);
  // The fresh module knows nothing of the earlier attempts, so a block seen through it is kept by
  // the token.
  SM_CloseSecModule(handle_);
  ASSERT_EQ(SM_OpenSecModule(&handle_, 0, 0), SM_OK);
  EXPECT_EQ(SM_Login(handle_, kPin), kBlocked);
}

TEST_F(SoftTokenTest, PasswordChangeReplacesThePin) {
  // The refused change must leave the PIN as it was: the next call still passes kPin as the old
  // one.
  EXPECT_EQ(SM_ChangeUserPassword(handle_, "not-the-pin", "new-pin-5"), SM_E_NULL_ARGUMENT);
  ASSERT_EQ(SM_ChangeUserPassword(handle_, kPin, "new-pin-5"), SM_OK);
  EXPECT_EQ(SM_Login(handle_, kPin), SM_E_NULL_ARGUMENT);
  EXPECT_EQ(SM_Login(handle_, "new-pin-5"), SM_OK);
}

// Kept at namespace scope because the callback is a plain function that receives only a 32-bit
// number. With 1 as userData the sum is the number of calls; the test zeroes it first.
std::uint32_t progressCalls = 0;
void SM_CALL CountProgress(std::uint32_t userData) { progressCalls += userData; }

TEST_F(SoftTokenTest, TheWholeApplicationAreaRoundTrips) {
  Login();
  progressCalls = 0;
  ASSERT_EQ(SM_SetProcessMsg(handle_, &CountProgress, 1), SM_OK);
  const std::vector<std::uint8_t> data = Pattern(16046, 3);
  ASSERT_EQ(SM_WriteNonVolatile(handle_, 0, data.data(), 16046), SM_OK);
  std::vector<std::uint8_t> back(16046);
  ASSERT_EQ(SM_ReadNonVolatile(handle_, 0, back.data(), 16046), SM_OK);
  EXPECT_EQ(back, data);
  // 7 calls for the write and 7 for the read. 16046 is not a multiple of 7, so a shorter rest
  // follows the whole chunks, and it adds no call. The check stands before the next read, which
  // could raise the count.
  EXPECT_EQ(progressCalls, 14u);  // seven whole chunks each way
  // A stretch in the middle, at an offset that is not a chunk boundary.
  std::vector<std::uint8_t> middle(2050);
  ASSERT_EQ(SM_ReadNonVolatile(handle_, 5000, middle.data(), 2050), SM_OK);
  EXPECT_TRUE(std::equal(middle.begin(), middle.end(), data.begin() + 5000));
}

TEST_F(SoftTokenTest, EachKeySlotKeepsItsOwnKey) {
  Login();
  for (std::uint32_t slot = 0; slot < 4; ++slot) {
    const std::vector<std::uint8_t> publicKey = Pattern(260, static_cast<std::uint8_t>(0x10 + slot));
    const std::vector<std::uint8_t> privateKey = Pattern(720, static_cast<std::uint8_t>(0x80 + slot));
    // The bytes are a pattern and no real key: the slot is tested as storage for 260 bytes. All
    // slots are filled before any is read, so a write that landed in a neighbour would show.
    ASSERT_EQ(SM_WritePublicKey(handle_, reinterpret_cast<const RsaPublicKeyBlob*>(publicKey.data()), slot), SM_OK);
    ASSERT_EQ(SM_WritePrivateKey(handle_, privateKey.data(), 1, slot), SM_OK);
  }
  // Form 2 replaces the first 708 bytes of slot 3 only.
  const std::vector<std::uint8_t> blob = Pattern(708, 0xF0);
  ASSERT_EQ(SM_WritePrivateKey(handle_, blob.data(), 2, 3), SM_OK);
  for (std::uint32_t slot = 0; slot < 4; ++slot) {
    SCOPED_TRACE(slot);
    RsaPublicKeyBlob publicBack{};
    ASSERT_EQ(SM_ReadPublicKey(handle_, &publicBack, slot), SM_OK);
    EXPECT_EQ(std::memcmp(&publicBack, Pattern(260, static_cast<std::uint8_t>(0x10 + slot)).data(), 260), 0);
    std::vector<std::uint8_t> privateBack(720);
    ASSERT_EQ(SM_ReadPrivateKey(handle_, privateBack.data(), 0, slot), SM_OK);
    std::vector<std::uint8_t> expected = Pattern(720, static_cast<std::uint8_t>(0x80 + slot));
    // Bytes 0 to 707 come from the form 2 blob, and the last 12, 708 to 719, must survive from the
    // first write.
    if (slot == 3) std::copy(blob.begin(), blob.end(), expected.begin());
    EXPECT_EQ(privateBack, expected);
  }
}

TEST_F(SoftTokenTest, SecureMemoryWithTheRightAndAWrongPassword) {
  const std::vector<std::uint8_t> data = Pattern(64, 0x42);
  ASSERT_EQ(SM_WriteSecureMem(handle_, 1, data.data(), 64, kSecurePassword), SM_OK);
  const std::vector<std::uint8_t> last = {0xAB, 0xCD};
  // Offset 1022 plus 2 bytes comes to exactly 1024.
  ASSERT_EQ(SM_WriteSecureMem(handle_, 1022, last.data(), 2, kSecurePassword), SM_OK);

  // The 0xEE filling shows whether a refused read touches the caller's buffer.
  std::vector<std::uint8_t> back(64, 0xEE);
  EXPECT_EQ(SM_ReadSecureMem(handle_, 1, back.data(), 64, "wrong"), SM_E_NULL_ARGUMENT);
  EXPECT_EQ(back, std::vector<std::uint8_t>(64, 0xEE));
  // If this refused write changed anything, the read below at the same offset would no longer
  // equal data. That read also shows that two wrong passwords do not yet block the right one.
  EXPECT_EQ(SM_WriteSecureMem(handle_, 1, last.data(), 2, "wrong"), SM_E_NULL_ARGUMENT);

  ASSERT_EQ(SM_ReadSecureMem(handle_, 1, back.data(), 64, kSecurePassword), SM_OK);
  EXPECT_EQ(back, data);
  std::vector<std::uint8_t> end(2);
  ASSERT_EQ(SM_ReadSecureMem(handle_, 1022, end.data(), 2, kSecurePassword), SM_OK);
  EXPECT_EQ(end, last);
}

TEST_F(SoftTokenTest, AGeneratedPairsPublicHalfGoesThroughAKeySlot) {
  Login();
  std::uint32_t publicHandle = 0, privateHandle = 0;
  ASSERT_EQ(SM_GenerateKeyPair(handle_, &publicHandle, &privateHandle), SM_OK);
  EXPECT_NE(publicHandle, privateHandle);
  EXPECT_LE(publicHandle, 0xFFFFu);

  RsaPublicKeyBlob exported{};
  // The handle fits in 16 bits, as checked above, so bit 16 is free to be set: 0x0012 would go in
  // as 0x10012. The imported key is exported further down without that bit, and both forms have to
  // work.
  ASSERT_EQ(SM_ExportPublicKey(handle_, publicHandle | 0x10000, &exported), SM_OK);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&exported);
  // The bit length, low byte first: 00 04 00 00 is 0x0400, or 1024. The modulus starts at byte 4
  // with its highest byte, and the blob ends in 01 00 01, the exponent 65537.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 4), (std::vector<std::uint8_t>{0x00, 0x04, 0x00, 0x00}));
  EXPECT_NE(bytes[4] & 0x80, 0);  // a full 1024-bit modulus
  EXPECT_EQ(std::vector<std::uint8_t>(bytes + 257, bytes + 260), (std::vector<std::uint8_t>{0x01, 0x00, 0x01}));

  ASSERT_EQ(SM_WritePublicKey(handle_, &exported, 2), SM_OK);
  RsaPublicKeyBlob fromSlot{};
  ASSERT_EQ(SM_ReadPublicKey(handle_, &fromSlot, 2), SM_OK);
  EXPECT_EQ(std::memcmp(&fromSlot, &exported, sizeof exported), 0);

  // The slot's copy imports as a key of its own with the same public half.
  std::uint32_t imported = 0;
  ASSERT_EQ(SM_ImportPublicKey(handle_, &fromSlot, &imported), SM_OK);
  RsaPublicKeyBlob again{};
  ASSERT_EQ(SM_ExportPublicKey(handle_, imported, &again), SM_OK);
  EXPECT_EQ(std::memcmp(&again, &exported, sizeof exported), 0);

  EXPECT_EQ(SM_DestroyPublicKey(handle_, imported), SM_OK);
  EXPECT_NE(SM_ExportPublicKey(handle_, imported, &again), SM_OK);
  EXPECT_EQ(SM_DestroyPrivateKey(handle_, privateHandle), SM_OK);
}

TEST_F(SoftTokenTest, BasicKeysHaveHandles) {
  for (std::uint32_t basicKey = 0; basicKey < 3; ++basicKey) {
    SCOPED_TRACE(basicKey);
    std::uint32_t keyHandle = 0;
    ASSERT_EQ(SM_GetBasicKeyHandle(handle_, basicKey, &keyHandle), SM_OK);
    RsaPublicKeyBlob blob{};
    EXPECT_EQ(SM_ExportPublicKey(handle_, keyHandle, &blob), SM_OK);
  }
}

// A call that the removal cuts returns with the module's remove event
// already signalled, whether it met the closed connection first or the
// module's watcher, detaching the device, did.
TEST_F(SoftTokenTest, ACallCutByARemovalReturnsWithTheRemoveEventSignalled) {
  RemoveEvent removed;
  ASSERT_EQ(SM_SetRemoveEvent(handle_, removed.value()), SM_OK);
  ASSERT_EQ(token_.Control("remove"), 0);
  std::uint8_t bytes[16];
  // Only failure is required, since the code may depend on which side noticed the removal first.
  EXPECT_NE(SM_GenRandom(handle_, bytes, sizeof bytes), SM_OK);
  EXPECT_EQ(removed.Pending(), 1u) << "a failure without its removal";
}

// A removal reaches every module in two processes once, each call after it
// fails, and both open again once the token is back in; the second process
// is removal_probe.
TEST_F(SoftTokenTest, ARemovalReachesModulesInTwoProcessesOnceAndInsertionBringsThemBack) {
  RemoveEvent removed;
  ASSERT_EQ(SM_SetRemoveEvent(handle_, removed.value()), SM_OK);
  ChildProcess probe(REMOVAL_PROBE);
  ASSERT_TRUE(probe.started());
  // The probe answers with the status code in decimal, so "0" is SM_OK. Both processes must have a
  // working module before the removal.
  ASSERT_EQ(probe.Ask("open"), "0");
  ASSERT_EQ(probe.Ask("random"), "0");

  ASSERT_EQ(token_.Control("remove"), 0);
  EXPECT_EQ(removed.Wait(), 1u);
  EXPECT_EQ(probe.Ask("removed"), "removed 1");
  std::uint8_t bytes[16];
  // Once the event has been waited for, the code is definite, unlike in the test above.
  EXPECT_EQ(SM_GenRandom(handle_, bytes, sizeof bytes), SM_E_NOT_OPEN);
  EXPECT_EQ(probe.Ask("random"), std::to_string(SM_E_NOT_OPEN));
  EXPECT_EQ(SM_CloseSecModule(handle_), SM_OK);
  EXPECT_EQ(probe.Ask("close"), "0");
  // Wait has taken the one expected signal, so anything still pending after both modules closed
  // would be a second notice.
  EXPECT_EQ(removed.Pending(), 0u) << "told twice";
  EXPECT_EQ(probe.Ask("unread"), "unread 0") << "told twice";

  std::uint32_t out = 0;
  EXPECT_EQ(SM_OpenSecModule(&out, 0, 0), SM_E_OPEN_FAILED) << "the token is out";
  ASSERT_EQ(token_.Control("insert"), 0);
  // Goes into handle_ again, so that TearDown closes this module.
  ASSERT_EQ(SM_OpenSecModule(&handle_, 0, 0), SM_OK);
  EXPECT_EQ(SM_GenRandom(handle_, bytes, sizeof bytes), SM_OK);
  EXPECT_EQ(probe.Ask("open"), "0");
  EXPECT_EQ(probe.Ask("random"), "0");
  EXPECT_EQ(probe.Ask("close"), "0");
  EXPECT_EQ(probe.Ask("quit"), "");
  EXPECT_EQ(probe.Wait(), 0);
}

}  // namespace
}  // namespace sm::test
