// secmodule-pkcs11.dll as a Windows PKCS#11 application meets it: loaded
// with LoadLibrary, its function list taken from C_GetFunctionList and
// driven under Wine through secmodule.dll and the test driver to the
// scripted peer's "pkcs11" token (wintest/device_script.h).
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device_control.h"
#include "device_script.h"
#include "pkcs11_library.h"
#include "stdcall_call.h"
#include "support/pkcs11_checks.h"

namespace {

namespace script = sm::wintest;
using sm::test::Field;
using Bytes = std::vector<std::uint8_t>;

// The PKCS#11 v2.40 function list, in the order of CK_FUNCTION_LIST.
constexpr std::array<const char*, 68> kFunctions = {
    "C_Initialize",          "C_Finalize",          "C_GetInfo",           "C_GetFunctionList",
    "C_GetSlotList",         "C_GetSlotInfo",       "C_GetTokenInfo",      "C_GetMechanismList",
    "C_GetMechanismInfo",    "C_InitToken",         "C_InitPIN",           "C_SetPIN",
    "C_OpenSession",         "C_CloseSession",      "C_CloseAllSessions",  "C_GetSessionInfo",
    "C_GetOperationState",   "C_SetOperationState", "C_Login",             "C_Logout",
    "C_CreateObject",        "C_CopyObject",        "C_DestroyObject",     "C_GetObjectSize",
    "C_GetAttributeValue",   "C_SetAttributeValue", "C_FindObjectsInit",   "C_FindObjects",
    "C_FindObjectsFinal",    "C_EncryptInit",       "C_Encrypt",           "C_EncryptUpdate",
    "C_EncryptFinal",        "C_DecryptInit",       "C_Decrypt",           "C_DecryptUpdate",
    "C_DecryptFinal",        "C_DigestInit",        "C_Digest",            "C_DigestUpdate",
    "C_DigestKey",           "C_DigestFinal",       "C_SignInit",          "C_Sign",
    "C_SignUpdate",          "C_SignFinal",         "C_SignRecoverInit",   "C_SignRecover",
    "C_VerifyInit",          "C_Verify",            "C_VerifyUpdate",      "C_VerifyFinal",
    "C_VerifyRecoverInit",   "C_VerifyRecover",     "C_DigestEncryptUpdate", "C_DecryptDigestUpdate",
    "C_SignEncryptUpdate",   "C_DecryptVerifyUpdate", "C_GenerateKey",     "C_GenerateKeyPair",
    "C_WrapKey",             "C_UnwrapKey",         "C_DeriveKey",         "C_SeedRandom",
    "C_GenerateRandom",      "C_GetFunctionStatus", "C_CancelFunction",    "C_WaitForSlotEvent",
};

// Windows applications see Cryptoki structures packed to one byte: the
// function pointers start right after the 2-byte version.
static_assert(offsetof(CK_FUNCTION_LIST, C_Initialize) == 2);
static_assert(sizeof(CK_FUNCTION_LIST) == 2 + 4 * kFunctions.size());

std::uint32_t Arg(const void* pointer) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer)); }

// The module loaded as an application loads it, beside secmodule.dll.
class Pkcs11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(script::Select("pkcs11"));
    ASSERT_TRUE(library_.loaded()) << "LoadLibrary or C_GetFunctionList failed: error " << GetLastError();
    p11_ = library_.functions();
  }

  void Initialize() { ASSERT_EQ(library_.Initialize(initFlags_), CKR_OK); }

  CK_SESSION_HANDLE Open() {
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    EXPECT_EQ(p11_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    return session;
  }

  CK_FLAGS initFlags_ = CKF_OS_LOCKING_OK;
  script::Pkcs11Library library_;
  CK_FUNCTION_LIST_PTR p11_ = nullptr;
};

// FreeLibrary without C_Finalize returns: the watcher thread holds the DLL,
// which stays loaded with its state for the next LoadLibrary, whose
// C_Finalize ends the thread. (Unloaded, the DLL's destructors would wait
// for the thread under the loader lock that the thread needs to end.) It is
// the first test: once its libcrypto has started, libcrypto pins the DLL
// itself and the case no longer arises.
TEST(Pkcs11UnloadTest, FreeLibraryWithoutFinalizeReturnsAndLeavesTheStateLoaded) {
  ASSERT_NO_FATAL_FAILURE(script::Select("pkcs11"));
  {
    script::Pkcs11Library library;
    ASSERT_TRUE(library.loaded());
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(library->C_Initialize(&args), CKR_OK);
  }
  script::Pkcs11Library again;
  ASSERT_TRUE(again.loaded());
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  EXPECT_EQ(again->C_Initialize(&args), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  EXPECT_EQ(again.Finalize(), CKR_OK);
}

// Every function is exported under its plain name, is the one the list
// holds at its place, and leaves its arguments to the caller (cdecl).
TEST_F(Pkcs11Test, ExportsAreTheFunctionListsCdeclFunctionsUndecorated) {
  EXPECT_EQ(p11_->version.major, 2);
  EXPECT_EQ(p11_->version.minor, 40);
  const auto* entries = reinterpret_cast<const unsigned char*>(p11_) + offsetof(CK_FUNCTION_LIST, C_Initialize);
  for (std::size_t i = 0; i < kFunctions.size(); ++i) {
    const void* listed = nullptr;
    std::memcpy(&listed, entries + i * sizeof listed, sizeof listed);
    EXPECT_EQ(reinterpret_cast<const void*>(GetProcAddress(library_.module(), kFunctions[i])), listed)
        << kFunctions[i];
  }
  CK_FUNCTION_LIST_PTR list = nullptr;
  const std::uint32_t args[1] = {Arg(&list)};
  std::int32_t delta = 0;
  EXPECT_EQ(CallStdcall(library_.getFunctionList(), args, 1, &delta), CKR_OK);
  EXPECT_EQ(delta, -4) << "C_GetFunctionList removed its own argument: not cdecl";
  EXPECT_EQ(list, p11_);
  CK_INFO info{};
  const std::uint32_t infoArgs[1] = {Arg(&info)};
  EXPECT_EQ(CallStdcall(reinterpret_cast<const void*>(p11_->C_GetInfo), infoArgs, 1, &delta),
            CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(delta, -4) << "C_GetInfo removed its own argument: not cdecl";
}

TEST_F(Pkcs11Test, InfoSlotAndTokenDescribeTheToken) {
  ASSERT_NO_FATAL_FAILURE(Initialize());
  ASSERT_NO_FATAL_FAILURE(sm::test::ExpectModuleInfo(p11_));

  CK_ULONG count = 0;
  ASSERT_EQ(p11_->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  ASSERT_EQ(count, 1u);
  CK_SLOT_ID slot = 99;
  ASSERT_EQ(p11_->C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);
  EXPECT_EQ(slot, 0u);
  CK_SLOT_INFO slotInfo{};
  ASSERT_EQ(p11_->C_GetSlotInfo(0, &slotInfo), CKR_OK);
  EXPECT_EQ(slotInfo.flags, static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT));

  CK_TOKEN_INFO token{};
  ASSERT_EQ(p11_->C_GetTokenInfo(0, &token), CKR_OK);
  EXPECT_EQ(Field(token.serialNumber, sizeof token.serialNumber), "5EC0D011");
  EXPECT_EQ(Field(token.label, sizeof token.label), "secmodule 5EC0D011");
  EXPECT_EQ(token.firmwareVersion.major, 2);
  EXPECT_EQ(token.firmwareVersion.minor, 3);
  EXPECT_EQ(token.flags, static_cast<CK_FLAGS>(CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED |
                                                CKF_TOKEN_INITIALIZED))
      << "three PIN tries left: no PIN flags";
  EXPECT_EQ(token.ulFreePublicMemory, script::kFreeWorkingKeys);
  EXPECT_EQ(token.ulFreePrivateMemory, script::kFreeRsaKeys);
  EXPECT_EQ(token.ulSessionCount, 0u);
}

TEST_F(Pkcs11Test, SessionLoginRandomFromTheTokenAndDigestOnTheHost) {
  ASSERT_NO_FATAL_FAILURE(Initialize());
  const CK_SESSION_HANDLE session = Open();
  CK_SESSION_INFO info{};
  ASSERT_EQ(p11_->C_GetSessionInfo(session, &info), CKR_OK);
  EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION));
  std::string pin = "1234";
  ASSERT_EQ(p11_->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()), CKR_OK);
  ASSERT_EQ(p11_->C_GetSessionInfo(session, &info), CKR_OK);
  EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RO_USER_FUNCTIONS));

  // The token's random frames, byte for byte.
  Bytes random(40);
  ASSERT_EQ(p11_->C_GenerateRandom(session, random.data(), random.size()), CKR_OK);
  for (std::size_t i = 0; i < random.size(); ++i) EXPECT_EQ(random[i], script::RandomByte(0, i)) << i;

  // SHA-256 of "abc" (FIPS 180-2), with the two-call length convention.
  CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
  ASSERT_EQ(p11_->C_DigestInit(session, &sha256), CKR_OK);
  Bytes data{'a', 'b', 'c'};
  CK_ULONG length = 0;
  ASSERT_EQ(p11_->C_Digest(session, data.data(), data.size(), nullptr, &length), CKR_OK);
  ASSERT_EQ(length, 32u);
  Bytes digest(length);
  ASSERT_EQ(p11_->C_Digest(session, data.data(), data.size(), digest.data(), &length), CKR_OK);
  const Bytes expected{0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                       0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(digest, expected);

  CK_MECHANISM_INFO mechanism{};
  ASSERT_EQ(p11_->C_GetMechanismInfo(0, CKM_SHA256_RSA_PKCS, &mechanism), CKR_OK);
  EXPECT_EQ(mechanism.flags & (CKF_SIGN | CKF_VERIFY), static_cast<CK_FLAGS>(CKF_SIGN | CKF_VERIFY));
  EXPECT_EQ(mechanism.ulMaxKeySize, 1024u);

  // A token without keys or certificates has no objects.
  ASSERT_EQ(p11_->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
  CK_OBJECT_HANDLE found[4];
  CK_ULONG got = 99;
  ASSERT_EQ(p11_->C_FindObjects(session, found, 4, &got), CKR_OK);
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(p11_->C_FindObjectsFinal(session), CKR_OK);

  ASSERT_EQ(p11_->C_Logout(session), CKR_OK);
  ASSERT_EQ(p11_->C_GetSessionInfo(session, &info), CKR_OK);
  EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION));
  EXPECT_EQ(p11_->C_CloseSession(session), CKR_OK);
}

using Pkcs11WatcherTest = sm::test::Pkcs11Watchers<Pkcs11Test>;
INSTANTIATE_TEST_SUITE_P(Watchers, Pkcs11WatcherTest, sm::test::kPkcs11Watchers, sm::test::Pkcs11WatcherName);

// The library sets the module's removal event from its own watcher; the
// module's watcher (or the waiting thread) closes the sessions and raises
// the slot event that a thread blocked in C_WaitForSlotEvent receives. The peer puts the token
// back at once, and the next call that asks for it finds it again: an
// event too.
TEST_P(Pkcs11WatcherTest, RemovalClosesTheSessionsAndWakesTheWaiter) {
  ASSERT_NO_FATAL_FAILURE(Initialize());
  const CK_SESSION_HANDLE session = Open();
  CK_SLOT_ID slot = 99;
  CK_RV waited = CKR_GENERAL_ERROR;
  std::thread waiter([&] { waited = p11_->C_WaitForSlotEvent(0, &slot, nullptr); });
  ASSERT_TRUE(script::RemoveToken());
  waiter.join();
  EXPECT_EQ(waited, CKR_OK);
  EXPECT_EQ(slot, 0u);
  CK_SESSION_INFO info{};
  EXPECT_EQ(p11_->C_GetSessionInfo(session, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(p11_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);

  CK_ULONG count = 0;
  ASSERT_EQ(p11_->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 1u) << "the token is back";
  EXPECT_EQ(p11_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK) << "the insertion is an event";
  EXPECT_EQ(p11_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  EXPECT_NE(Open(), static_cast<CK_SESSION_HANDLE>(CK_INVALID_HANDLE));
}

// Whether C_Finalize comes before or after the waiter blocks, the waiter
// leaves with CKR_CRYPTOKI_NOT_INITIALIZED and C_Finalize returns.
TEST_P(Pkcs11WatcherTest, FinalizeReleasesAThreadWaitingForASlotEvent) {
  ASSERT_NO_FATAL_FAILURE(Initialize());
  CK_SLOT_ID slot = 99;
  CK_RV waited = CKR_OK;
  std::thread waiter([&] { waited = p11_->C_WaitForSlotEvent(0, &slot, nullptr); });
  EXPECT_EQ(library_.Finalize(), CKR_OK);
  waiter.join();
  EXPECT_EQ(waited, CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(slot, 99u);
}

}  // namespace
