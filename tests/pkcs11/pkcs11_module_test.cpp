// libsecmodule-pkcs11.so as an application sees it: loaded by path with
// dlopen, driven through the function list C_GetFunctionList hands out,
// against a freshly provisioned soft token.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "secmodule/secmodule.h"
#include "support/child_process.h"
#include "support/pkcs11_checks.h"
#include "support/private_dir.h"
#include "support/soft_token_process.h"
#include "support/temp_device_dir.h"
#include "support/sanitizers.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using sm::test::Field;

// The PIN comes back as a string of the caller's own, because Cryptoki takes PINs through a
// non-const pointer and the text therefore has to sit in writable storage.
std::string Pin() { return sm::test::kSoftTokenPin; }

// The result points into `s` itself, so `s` must stay alive and unresized until the call returns.
// The non-const reference keeps a temporary from binding. No length travels with the pointer:
// callers pass size() beside it, which leaves out the terminating zero.
CK_UTF8CHAR_PTR Text(std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(s.data()); }

// Gives each test a device directory, a soft token process, a loaded module and a completed
// C_Initialize of its own. A locked PIN, a generated key or a removed token in one test therefore
// cannot change the next. The helpers check the calls that have to succeed and hand back the CK_RV
// where tests expect refusals, as Login does.
class Pkcs11Test : public ::testing::Test {
 protected:
  // The steps build on one another: the token runs before the module is initialised, and the
  // function list has to exist before C_Initialize can be called through it. A failed ASSERT
  // returns from this function alone, so a derived SetUp that goes on using the module has to look
  // at HasFatalFailure first.
  void SetUp() override {
    token_ = std::make_unique<sm::test::SoftTokenProcess>(dir_.path());
    ASSERT_TRUE(token_->ok()) << token_->log();
    // RTLD_NOW resolves the module's symbols here, so that an unresolved one fails this assertion
    // and not some later call. RTLD_LOCAL keeps its symbols out of the lookups of libraries loaded
    // afterwards.
    library_ = dlopen(PKCS11_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library_, "C_GetFunctionList"));
    ASSERT_NE(getList, nullptr);
    ASSERT_EQ(getList(&p11_), CKR_OK);
    // Value initialisation leaves the four mutex callbacks and pReserved null, so the flags alone
    // decide the locking mode. A derived fixture that wants other flags has to set initFlags_
    // before this point.
    CK_C_INITIALIZE_ARGS args{};
    args.flags = initFlags_;
    ASSERT_EQ(p11_->C_Initialize(&args), CKR_OK);
    // Set after the assertion above, so a C_Initialize that failed leaves nothing for TearDown to
    // finalise.
    initialized_ = true;
  }

  // GoogleTest runs this after a fatal failure in SetUp too, hence the two conditions. C_Finalize
  // has to come before dlclose, because p11_ points into the library and is no longer usable once
  // it is unloaded.
  void TearDown() override {
    if (initialized_) p11_->C_Finalize(nullptr);
    if (library_ != nullptr) dlclose(library_);
  }

  // Opens on slot 0, read/write unless told otherwise. A failure is recorded without ending the
  // test, and the handle then starts from CK_INVALID_HANDLE, which later calls can be expected to
  // refuse.
  CK_SESSION_HANDLE Open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    EXPECT_EQ(p11_->C_OpenSession(0, flags, nullptr, nullptr, &session), CKR_OK);
    return session;
  }

  // The PIN is taken by value to give the call a writable copy. The result is returned unchecked,
  // since many tests want a wrong PIN, a locked PIN or a second login to be refused in a
  // particular way.
  CK_RV Login(CK_SESSION_HANDLE session, std::string pin) {
    return p11_->C_Login(session, CKU_USER, Text(pin), pin.size());
  }

  // Asks the module anew on each call, so two calls around a login attempt show what the attempt
  // did to the PIN flags.
  CK_FLAGS TokenFlags() {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(p11_->C_GetTokenInfo(0, &info), CKR_OK);
    return info.flags;
  }

  // The state combines the session's own read-only or read/write kind with the login that the
  // application's sessions share. It can therefore change without any call on this session.
  CK_STATE State(CK_SESSION_HANDLE session) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(p11_->C_GetSessionInfo(session, &info), CKR_OK);
    return info.state;
  }

  // Runs one whole search and leaves no search active, so the next Find on the same session can
  // start. The vector is copied, but the pValue pointers inside still refer to the caller's
  // storage. An empty template matches whatever the session may see, which the tests use for
  // counting objects.
  std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> entries) {
    EXPECT_EQ(p11_->C_FindObjectsInit(session, entries.data(), entries.size()), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> found;
    // A batch of two makes larger results span several calls: nine objects arrive as 2, 2, 2, 2
    // and 1, followed by a call that returns a count of 0 and ends the loop.
    CK_OBJECT_HANDLE batch[2];
    CK_ULONG count = 0;
    while (p11_->C_FindObjects(session, batch, 2, &count) == CKR_OK && count != 0) {
      found.insert(found.end(), batch, batch + count);
    }
    // Ends the search on the session. Without it the next C_FindObjectsInit there would meet an
    // operation still active.
    EXPECT_EQ(p11_->C_FindObjectsFinal(session), CKR_OK);
    return found;
  }

  // The by-value parameter doubles as storage for the template: its address stays valid until Find
  // has returned.
  std::vector<CK_OBJECT_HANDLE> FindClass(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass) {
    return Find(session, {{CKA_CLASS, &objectClass, sizeof objectClass}});
  }

  // A logged-in session signing with SHA-256 RSA under the token's first
  // private key; call it under ASSERT_NO_FATAL_FAILURE.
  void StartSigning(CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* key, CK_MECHANISM* mechanism) {
    *session = Open();
    // A failed assertion leaves this helper but not the test that called it, which is why callers
    // wrap it in ASSERT_NO_FATAL_FAILURE before using the three results.
    ASSERT_EQ(Login(*session, Pin()), CKR_OK);
    *key = FindClass(*session, CKO_PRIVATE_KEY).at(0);
    *mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    // The operation is left open on purpose for the caller. Callers then fork, log out or remove
    // the token and see what C_Sign makes of the started signature. The mechanism is handed out as
    // well, so that a caller can start over with the same one.
    ASSERT_EQ(p11_->C_SignInit(*session, mechanism, *key), CKR_OK);
  }

  // Uses the two-call convention: a null pValue asks for the length, then the same entry with a
  // buffer of that length fetches the bytes. An empty result can mean an empty attribute or an
  // unavailable one, but a refused call is also recorded as a failure.
  Bytes Attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE entry{type, nullptr, 0};
    EXPECT_EQ(p11_->C_GetAttributeValue(session, object, &entry, 1), CKR_OK) << "attribute " << type;
    // The marker is the largest CK_ULONG, so it has to be caught before it is taken for a buffer
    // size.
    if (entry.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
    Bytes value(entry.ulValueLen);
    entry.pValue = value.data();
    EXPECT_EQ(p11_->C_GetAttributeValue(session, object, &entry, 1), CKR_OK);
    return value;
  }

  // A value of another length than one byte counts as false, so a true answer means exactly one
  // CK_TRUE byte was read.
  bool Flag(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    const Bytes value = Attribute(session, object, type);
    return value.size() == 1 && value[0] == CK_TRUE;
  }

  // The private key whose CKA_ID is `id`.
  CK_OBJECT_HANDLE PrivateKeyWithId(CK_SESSION_HANDLE session, Bytes id) {
    CK_OBJECT_CLASS objectClass = CKO_PRIVATE_KEY;
    // The ID alone would also match the public key and, for a provisioned pair, the certificate,
    // so the class narrows the search to one object. Both entries point into locals, which outlive
    // the search.
    auto found = Find(session, {{CKA_CLASS, &objectClass, sizeof objectClass}, {CKA_ID, id.data(), id.size()}});
    EXPECT_EQ(found.size(), 1u);
    // EXPECT does not stop the function, so an empty result still arrives here and must not be
    // indexed.
    return found.empty() ? CK_INVALID_HANDLE : found[0];
  }

  // Used by SetUp for C_Initialize. OS locking is asked for because some tests call the module
  // from several threads at once.
  CK_FLAGS initFlags_ = CKF_OS_LOCKING_OK;
  // Declared before token_ so that it exists when the token process starts, and is destroyed after
  // that process object, since members are destroyed in reverse order.
  sm::test::TempDeviceDir dir_;
  std::unique_ptr<sm::test::SoftTokenProcess> token_;
  void* library_ = nullptr;
  // Owned by the loaded library: never freed here, and valid only until dlclose.
  CK_FUNCTION_LIST_PTR p11_ = nullptr;
  // Says whether TearDown still owes a C_Finalize. A test that ends with the module finalised sets
  // it to false itself.
  bool initialized_ = false;
};

// ---- initialization ------------------------------------------------------------

CK_RV DummyCreate(CK_VOID_PTR_PTR) { return CKR_OK; }
// Stands in for destroy, lock and unlock, which share one signature. It locks nothing, which is
// enough here because the cases that pass it make their calls from one thread.
CK_RV DummyMutex(CK_VOID_PTR) { return CKR_OK; }

// SetUp has already initialised the module, so the test first undoes that. The flag is cleared
// because the test also ends with the module finalised, and TearDown must not finalise it again.
TEST_F(Pkcs11Test, InitializeArgumentsFollowTheLockingRules) {
  ASSERT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
  initialized_ = false;
  // allCallbacks fills in the four mutex functions and someCallbacks only CreateMutex. With both
  // false the four pointers stay null.
  struct Case {
    const char* name;
    bool allCallbacks;
    bool someCallbacks;
    CK_FLAGS flags;
    CK_RV expected;
  };
  const Case cases[] = {
      {"no callbacks, OS locking", false, false, CKF_OS_LOCKING_OK, CKR_OK},
      {"no callbacks, no flags", false, false, 0, CKR_OK},
      {"callbacks and OS locking", true, false, CKF_OS_LOCKING_OK, CKR_OK},
      {"callbacks only", true, false, 0, CKR_CANT_LOCK},
      {"some callbacks", false, true, CKF_OS_LOCKING_OK, CKR_ARGUMENTS_BAD},
      {"no threads of its own", false, false, CKF_LIBRARY_CANT_CREATE_OS_THREADS, CKR_OK},
      {"no threads, OS locking (p11-kit)", false, false, CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK,
       CKR_OK},
  };
  for (const Case& c : cases) {
    CK_C_INITIALIZE_ARGS args{};
    args.flags = c.flags;
    // In the "some callbacks" case this is the one pointer set. The standard wants either none or
    // all four, so a single one makes the arguments bad whatever the flags say.
    if (c.allCallbacks || c.someCallbacks) args.CreateMutex = DummyCreate;
    if (c.allCallbacks) {
      args.DestroyMutex = DummyMutex;
      args.LockMutex = DummyMutex;
      args.UnlockMutex = DummyMutex;
    }
    EXPECT_EQ(p11_->C_Initialize(&args), c.expected) << c.name;
    // An accepted case is finalised at once, since the next C_Initialize would otherwise answer
    // CKR_CRYPTOKI_ALREADY_INITIALIZED. A refused case must leave the module uninitialised, and
    // the following case depends on that.
    if (c.expected == CKR_OK) {
      EXPECT_EQ(p11_->C_Finalize(nullptr), CKR_OK) << c.name;
    }
  }
  CK_C_INITIALIZE_ARGS reserved{};
  // pReserved has to be null. Any other address will do for the test, so the structure points at
  // itself.
  reserved.pReserved = &reserved;
  EXPECT_EQ(p11_->C_Initialize(&reserved), CKR_ARGUMENTS_BAD);

  ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(p11_->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  int notNull = 0;
  // A refused C_Finalize must change nothing: the next one, with a null argument, still finds an
  // initialised module and succeeds, and only the one after that reports
  // CKR_CRYPTOKI_NOT_INITIALIZED.
  EXPECT_EQ(p11_->C_Finalize(&notNull), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(p11_->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_INFO info{};
  EXPECT_EQ(p11_->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_ULONG count = 0;
  EXPECT_EQ(p11_->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// ---- process life -----------------------------------------------------------------

// What a forked child does with the module, each step against what it must
// answer; the child's exit status is the number of the first step that
// answered otherwise (0: none did).
int InForkedChild(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE parentSession) {
  // The steps below capture these locals by reference and pass results along through them:
  // C_OpenSession fills `session` for the login, and C_FindObjects fills `key` for C_SignInit.
  CK_SESSION_INFO info{};
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE privateKeys{CKA_CLASS, &privateClass, sizeof privateClass};
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  CK_ULONG found = 0;
  CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
  std::string pin = Pin();
  // The signature buffer has 128 bytes because the provisioned keys have 1024 bits.
  Bytes data(32, 0x5A), signature(128);
  CK_ULONG length = signature.size();
  // The call is stored as a function so that the whole table can be built before anything runs;
  // calling it in the table itself would lose the check between one step and the next.
  struct Step {
    const char* what;
    std::function<CK_RV()> call;
    CK_RV expected;
  };
  // The order is part of the test. The parent's handle is tried on both sides of C_Initialize,
  // because the reason for refusing it changes: at first the child has no initialised module,
  // afterwards it has one that does not know the handle.
  const Step steps[] = {
      {"the parent's session before C_Initialize", [&] { return p11->C_GetSessionInfo(parentSession, &info); },
       CKR_CRYPTOKI_NOT_INITIALIZED},
      {"C_Initialize", [&] { return p11->C_Initialize(nullptr); }, CKR_OK},
      {"the parent's session after C_Initialize", [&] { return p11->C_GetSessionInfo(parentSession, &info); },
       CKR_SESSION_HANDLE_INVALID},
      {"C_OpenSession",
       [&] { return p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session); }, CKR_OK},
      {"C_Login, the child's own", [&] { return p11->C_Login(session, CKU_USER, Text(pin), pin.size()); },
       CKR_OK},
      {"C_FindObjectsInit", [&] { return p11->C_FindObjectsInit(session, &privateKeys, 1); }, CKR_OK},
      {"C_FindObjects", [&] { return p11->C_FindObjects(session, &key, 1, &found); }, CKR_OK},
      {"C_FindObjectsFinal", [&] { return p11->C_FindObjectsFinal(session); }, CKR_OK},
      {"C_SignInit", [&] { return p11->C_SignInit(session, &mechanism, key); }, CKR_OK},
      {"C_Sign", [&] { return p11->C_Sign(session, data.data(), data.size(), signature.data(), &length); },
       CKR_OK},
      {"C_Finalize", [&] { return p11->C_Finalize(nullptr); }, CKR_OK},
  };
  // Stops at the first wrong answer, since the later steps need what the earlier ones produced.
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const CK_RV rv = steps[i].call();
    if (rv != steps[i].expected) {
      // Written to stderr because a GoogleTest failure recorded in the child would stay in the
      // child's memory. The parent learns the step from the exit status and the reader learns the
      // value from this line.
      std::fprintf(stderr, "forked child: %s gave %#lx\n", steps[i].what, static_cast<unsigned long>(rv));
      // One is added so that 0 remains free for success: a failing C_Login is at index 4 and gives
      // exit status 5.
      return static_cast<int>(i + 1);
    }
  }
  return 0;
}

// ThreadSanitizer ends a child that starts threads after a multi-threaded
// fork, as the child's module does.
using sm::test::kThreadSanitizer;

// A forked child starts without the parent's state, as the standard has it:
// it initialises the module anew and has sessions and a login of its own.
// Neither its C_Finalize nor its exit (which runs the module's exit-time
// teardown in the child) touches the parent's channel: the parent's session,
// logged in and with a signature started, signs afterwards.
TEST_F(Pkcs11Test, AForkedChildInitialisesTheModuleAnewAndLeavesTheParentsSessionAlone) {
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer does not run threads in a multi-threaded process's child";
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  CK_MECHANISM mechanism{};
  ASSERT_NO_FATAL_FAILURE(StartSigning(&session, &key, &mechanism));
  // Output still buffered at the fork would exist in both processes, and the child's std::exit
  // would write it a second time.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not return into the test runner, or it would go on with the parent's tests.
  // std::exit is used because it runs the exit handlers, and their effect on the parent is part of
  // what is tested.
  if (child == 0) std::exit(InForkedChild(p11_, session));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning only for a process that exited, so a child ended by a signal has to
  // be ruled out first.
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended with status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed in the child (its message above)";

  // The checks from here on use the login and the signature that StartSigning set up before the
  // fork. There is no new C_SignInit, so C_Sign succeeds only if the operation survived the
  // child's whole life.
  EXPECT_EQ(State(session), CKS_RW_USER_FUNCTIONS);
  Bytes data(32, 0xA5), signature(128);
  CK_ULONG length = signature.size();
  EXPECT_EQ(p11_->C_Sign(session, data.data(), data.size(), signature.data(), &length), CKR_OK);
  EXPECT_EQ(length, 128u);
  // The parent's numbering goes on where it was.
  EXPECT_EQ(Open(), session + 1);
}

// A program whose exit handler calls C_CloseSession and C_Finalize on a
// session it left open (exit_handler_client.cpp): registered before the
// module was loaded, the handler runs after the module's static objects
// have ended and finds the module not initialised; registered after
// C_Initialize, it runs before them and closes the session. The program
// exits 0 either way, never on a signal.
TEST_F(Pkcs11Test, ExitHandlersThatCallTheModuleGetStandardAnswers) {
  // Builds the text in the same format as the client. The # flag adds 0x to nonzero values only,
  // so two CKR_OK give "close=0 finalize=0", and two CKR_CRYPTOKI_NOT_INITIALIZED (0x190) give
  // "close=0x190 finalize=0x190".
  const auto line = [](CK_RV close, CK_RV finalize) {
    char text[64];
    std::snprintf(text, sizeof text, "close=%#lx finalize=%#lx", static_cast<unsigned long>(close),
                  static_cast<unsigned long>(finalize));
    return std::string(text);
  };
  struct Case {
    const char* registered;
    std::string expected;
  };
  const Case cases[] = {
      {"before-load", line(CKR_CRYPTOKI_NOT_INITIALIZED, CKR_CRYPTOKI_NOT_INITIALIZED)},
      {"after-initialize", line(CKR_OK, CKR_OK)},
  };
  for (const Case& c : cases) {
    // The client has to be a process of its own, because its handler runs when a process ends and
    // the order of registration counts from that process's dlopen.
    sm::test::ChildProcess client(EXIT_HANDLER_CLIENT, {PKCS11_MODULE_PATH, c.registered});
    ASSERT_TRUE(client.started()) << c.registered;
    std::string printed;
    EXPECT_TRUE(client.ReadLine(printed)) << c.registered;
    EXPECT_EQ(printed, c.expected) << c.registered;
    // The printed line alone is not enough: the handler prints before the remaining exit work is
    // done, so a crash after it would show up only in the exit status.
    EXPECT_EQ(client.Wait(), 0) << c.registered;
  }
}

// Compares what the module reports with what the library reports when asked directly about the
// same token. Exact comparisons of the flags also catch a flag that is set without reason.
TEST_F(Pkcs11Test, InfoSlotAndTokenDescribeTheToken) {
  ASSERT_NO_FATAL_FAILURE(sm::test::ExpectModuleInfo(p11_));

  CK_ULONG count = 0;
  ASSERT_EQ(p11_->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  // 99 is no slot of this module, so an entry that was not written cannot pass for slot 0.
  CK_SLOT_ID slots[2] = {99, 99};
  // A non-null buffer with room for zero entries is a real request, not a question about the size.
  // It is refused, and the count still comes back as the number of entries needed.
  count = 0;
  EXPECT_EQ(p11_->C_GetSlotList(CK_TRUE, slots, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 1u);
  count = 2;
  ASSERT_EQ(p11_->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(slots[0], 0u);

  CK_SLOT_INFO slot{};
  ASSERT_EQ(p11_->C_GetSlotInfo(0, &slot), CKR_OK);
  // Equality, not a mask: the slot reports these three flags and no other.
  EXPECT_EQ(slot.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
  EXPECT_EQ(p11_->C_GetSlotInfo(1, &slot), CKR_SLOT_ID_INVALID);

  // The token's own answers, through the library directly.
  std::uint32_t handle = 0;
  // This is a handle of the test's own, beside whatever the module uses. It is closed again before
  // the module is asked for the token info.
  ASSERT_EQ(SM_OpenSecModule(&handle, 0, 0), SM_OK);
  SecModuleVersion version{};
  std::uint32_t freeWorkingKeys = 0, freeRsaKeys = 0;
  ASSERT_EQ(SM_GetSecModuleVer(handle, &version), SM_OK);
  ASSERT_EQ(SM_GetResourceStatus(handle, &freeWorkingKeys, &freeRsaKeys), SM_OK);
  SM_CloseSecModule(handle);
  // Eight hexadecimal digits with leading zeros: 0x1A2B becomes "00001A2B". The label is expected
  // to repeat the same text after "secmodule ".
  char serial[17];
  std::snprintf(serial, sizeof serial, "%08X", version.tokenVersion2);

  CK_TOKEN_INFO token{};
  ASSERT_EQ(p11_->C_GetTokenInfo(0, &token), CKR_OK);
  // The text fields of CK_TOKEN_INFO have a fixed width and no terminating zero, so their size has
  // to be passed along.
  EXPECT_EQ(Field(token.serialNumber, sizeof token.serialNumber), serial);
  EXPECT_EQ(Field(token.label, sizeof token.label), std::string("secmodule ") + serial);
  // The exact value also shows that none of the PIN flags is set on a fresh token.
  EXPECT_EQ(token.flags, CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED);
  // The major number is taken from above the low 16 bits and the minor one from the lowest 8:
  // 0x00020005 would read as version 2.5.
  EXPECT_EQ(token.firmwareVersion.major, version.tokenVersion1 >> 16);
  EXPECT_EQ(token.firmwareVersion.minor, version.tokenVersion1 & 0xFF);
  // The two memory fields carry counts of free key entries, not bytes: working keys as public
  // memory, RSA keys as private memory. Later tests rely on this to see whether a key is still on
  // the token.
  EXPECT_EQ(token.ulFreePublicMemory, freeWorkingKeys);
  EXPECT_EQ(token.ulFreePrivateMemory, freeRsaKeys);
  EXPECT_EQ(token.ulMinPinLen, 4u);
  EXPECT_EQ(token.ulMaxPinLen, 64u);
  // The test has opened no session, so the count is zero although the module has already answered
  // from the token.
  EXPECT_EQ(token.ulSessionCount, 0u);
}

// ---- sessions ------------------------------------------------------------------

TEST_F(Pkcs11Test, SessionsOpenCloseAndReportTheirState) {
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  // CKF_SERIAL_SESSION is missing, which the standard has refused with this code of its own. The
  // next call has the flag but names a slot that does not exist.
  EXPECT_EQ(p11_->C_OpenSession(0, CKF_RW_SESSION, nullptr, nullptr, &session), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  EXPECT_EQ(p11_->C_OpenSession(3, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_SLOT_ID_INVALID);

  const CK_SESSION_HANDLE readOnly = Open(CKF_SERIAL_SESSION);
  const CK_SESSION_HANDLE readWrite = Open();
  EXPECT_NE(readOnly, readWrite);
  EXPECT_EQ(State(readOnly), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(State(readWrite), CKS_RW_PUBLIC_SESSION);
  CK_TOKEN_INFO token{};
  ASSERT_EQ(p11_->C_GetTokenInfo(0, &token), CKR_OK);
  // The total counts both kinds of session and the second figure only the read/write one, so the
  // two sessions opened here give 2 and 1.
  EXPECT_EQ(token.ulSessionCount, 2u);
  EXPECT_EQ(token.ulRwSessionCount, 1u);

  EXPECT_EQ(p11_->C_CloseSession(readOnly), CKR_OK);
  CK_SESSION_INFO info{};
  EXPECT_EQ(p11_->C_GetSessionInfo(readOnly, &info), CKR_SESSION_HANDLE_INVALID);
  // A closed handle stays unknown, so closing it twice is reported like any other handle that
  // names no session.
  EXPECT_EQ(p11_->C_CloseSession(readOnly), CKR_SESSION_HANDLE_INVALID);

  // The returned handle is dropped, as C_CloseAllSessions has to find the session by itself. It
  // adds a second open session beside readWrite.
  Open();
  EXPECT_EQ(p11_->C_CloseAllSessions(0), CKR_OK);
  EXPECT_EQ(p11_->C_GetSessionInfo(readWrite, &info), CKR_SESSION_HANDLE_INVALID);
}

// ---- login -----------------------------------------------------------------------

TEST_F(Pkcs11Test, WrongPinsCountDownInTheTokenFlagsAndTheRightOneResets) {
  const CK_SESSION_HANDLE session = Open();
  // The mask leaves out the flags that do not depend on PIN attempts, such as CKF_RNG, so the
  // comparisons below see the countdown alone.
  const CK_FLAGS pinFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
  EXPECT_EQ(TokenFlags() & pinFlags, 0u);
  EXPECT_EQ(Login(session, "wrong-pin"), CKR_PIN_INCORRECT);
  // With three tries in all, the first wrong PIN sets "count low", and the second adds "final try"
  // without clearing it.
  EXPECT_EQ(TokenFlags() & pinFlags, CKF_USER_PIN_COUNT_LOW);
  EXPECT_EQ(Login(session, "wrong-pin"), CKR_PIN_INCORRECT);
  EXPECT_EQ(TokenFlags() & pinFlags, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
  // A failed login leaves the session as it was, here still public.
  EXPECT_EQ(State(session), CKS_RW_PUBLIC_SESSION);
  // Uses the last try. Its success must bring the full number back, which shows as all three flags
  // cleared.
  ASSERT_EQ(Login(session, Pin()), CKR_OK);
  EXPECT_EQ(TokenFlags() & pinFlags, 0u);
}

TEST_F(Pkcs11Test, ThirdWrongPinLocksIt) {
  const CK_SESSION_HANDLE session = Open();
  // The third wrong PIN is still answered as incorrect, although it is the one that locks. The
  // lock shows in the flags at once and in the return value from the next attempt on.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Login(session, "wrong-pin"), CKR_PIN_INCORRECT) << i;
  EXPECT_EQ(TokenFlags() & CKF_USER_PIN_LOCKED, CKF_USER_PIN_LOCKED);
  // Even the right PIN is refused now. The lock stays with this test, since the fixture starts a
  // fresh token for each.
  EXPECT_EQ(Login(session, Pin()), CKR_PIN_LOCKED);
}

TEST_F(Pkcs11Test, LoginIsSharedByTheApplicationsSessions) {
  const CK_SESSION_HANDLE first = Open(CKF_SERIAL_SESSION);
  const CK_SESSION_HANDLE second = Open();
  // The module knows no security officer login, so the user type is refused and the PIN, null
  // here, plays no part.
  EXPECT_EQ(p11_->C_Login(first, CKU_SO, nullptr, 0), CKR_USER_TYPE_INVALID);
  ASSERT_EQ(Login(first, Pin()), CKR_OK);
  EXPECT_EQ(State(first), CKS_RO_USER_FUNCTIONS);
  // `second` never logged in itself. It follows the login made through `first` and differs from it
  // only in being read/write.
  EXPECT_EQ(State(second), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(Login(second, Pin()), CKR_USER_ALREADY_LOGGED_IN);
  // A session opened after the login is logged in too.
  EXPECT_EQ(State(Open()), CKS_RW_USER_FUNCTIONS);
  // Logs out through the session that did not log in, which shows that the login belongs to the
  // application and not to one session.
  ASSERT_EQ(p11_->C_Logout(second), CKR_OK);
  EXPECT_EQ(State(first), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(p11_->C_Logout(first), CKR_USER_NOT_LOGGED_IN);

  // The last session's close ends the login.
  ASSERT_EQ(Login(first, Pin()), CKR_OK);
  // Unlike the logout above, no C_Logout is called here: the next session must come up public
  // because no session was left to carry the login.
  ASSERT_EQ(p11_->C_CloseAllSessions(0), CKR_OK);
  EXPECT_EQ(State(Open()), CKS_RW_PUBLIC_SESSION);
}

TEST_F(Pkcs11Test, SetPinChangesTheUserPin) {
  const CK_SESSION_HANDLE readOnly = Open(CKF_SERIAL_SESSION);
  const CK_SESSION_HANDLE session = Open();
  // These are plain non-const strings because the cases point at them and Text needs writable
  // storage. They have to outlive the loop.
  std::string current = Pin(), next = "new-pin-1234", shortPin = "123", wrong = "wrong-pin";
  struct Case {
    const char* name;
    CK_SESSION_HANDLE session;
    std::string* oldPin;
    std::string* newPin;
    CK_RV expected;
  };
  // The row that succeeds comes last. The rows before it give the current PIN as the old one,
  // which stops being true once the change has been made.
  const Case cases[] = {
      {"read-only session", readOnly, &current, &next, CKR_SESSION_READ_ONLY},
      {"new PIN too short", session, &current, &shortPin, CKR_PIN_LEN_RANGE},
      {"wrong current PIN", session, &wrong, &next, CKR_PIN_INCORRECT},
      {"right current PIN", session, &current, &next, CKR_OK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p11_->C_SetPIN(c.session, Text(*c.oldPin), c.oldPin->size(), Text(*c.newPin), c.newPin->size()),
              c.expected)
        << c.name;
  }
  // The old PIN is refused before the new one is tried, so the change is shown to have replaced
  // the PIN and not added a second one.
  EXPECT_EQ(Login(session, Pin()), CKR_PIN_INCORRECT);
  EXPECT_EQ(Login(session, next), CKR_OK);
}

// ---- objects ---------------------------------------------------------------------

TEST_F(Pkcs11Test, CertificatesCarryTheirX509FieldsAndTheIdOfTheirKeyPair) {
  const CK_SESSION_HANDLE session = Open();
  // The provisioned token holds three key pairs with a certificate each. That makes 6 objects
  // visible without a login (3 certificates and 3 public keys) and 9 once the 3 private keys join
  // them.
  EXPECT_EQ(FindClass(session, CKO_CERTIFICATE).size(), 3u);
  EXPECT_EQ(FindClass(session, CKO_PUBLIC_KEY).size(), 3u);
  // Private keys show only to the logged-in user.
  EXPECT_TRUE(FindClass(session, CKO_PRIVATE_KEY).empty());
  EXPECT_EQ(Find(session, {}).size(), 6u);
  ASSERT_EQ(Login(session, Pin()), CKR_OK);
  EXPECT_EQ(Find(session, {}).size(), 9u);

  for (CK_OBJECT_HANDLE cert : FindClass(session, CKO_CERTIFICATE)) {
    const Bytes der = Attribute(session, cert, CKA_VALUE);
    // d2i_X509 moves the pointer it is given past what it parsed, so it gets a copy and `der`
    // keeps its start.
    const unsigned char* at = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> x509(d2i_X509(nullptr, &at, static_cast<long>(der.size())),
                                                    X509_free);
    ASSERT_TRUE(x509);
    // With a null output pointer the i2d functions allocate the encoding themselves. The bytes are
    // copied into a vector and the allocation is returned through OPENSSL_free.
    auto encode = [](auto function, auto* value) {
      unsigned char* out = nullptr;
      const int length = function(value, &out);
      Bytes bytes(out, out + length);
      OPENSSL_free(out);
      return bytes;
    };
    EXPECT_EQ(Attribute(session, cert, CKA_SUBJECT), encode(i2d_X509_NAME, X509_get_subject_name(x509.get())));
    EXPECT_EQ(Attribute(session, cert, CKA_ISSUER), encode(i2d_X509_NAME, X509_get_issuer_name(x509.get())));
    // CKA_SERIAL_NUMBER holds the DER INTEGER with its tag and length, so it is compared with the
    // encoding and not with the bare number.
    EXPECT_EQ(Attribute(session, cert, CKA_SERIAL_NUMBER),
              encode(i2d_ASN1_INTEGER, X509_get0_serialNumber(x509.get())));
    EXPECT_EQ(Attribute(session, cert, CKA_CERTIFICATE_TYPE), p11::ValueBytes<CK_CERTIFICATE_TYPE>(CKC_X_509));
    EXPECT_FALSE(Attribute(session, cert, CKA_LABEL).empty());

    // The key pair with the same ID has the certificate's modulus.
    BIGNUM* n = nullptr;
    // `n` starts as null, so OpenSSL allocates the number and the test frees it below. The public
    // key is only borrowed from the certificate and is not freed.
    ASSERT_EQ(EVP_PKEY_get_bn_param(X509_get0_pubkey(x509.get()), "n", &n), 1);
    // The buffer has the number's own length without leading zeros, the form in which CKA_MODULUS
    // is compared.
    Bytes modulus(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, modulus.data());
    BN_free(n);
    Bytes id = Attribute(session, cert, CKA_ID);
    // An empty ID would make the searches below meaningless as a link between certificate and
    // keys, so it ends the test.
    ASSERT_FALSE(id.empty());
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    auto publicKeys = Find(session, {{CKA_CLASS, &publicClass, sizeof publicClass}, {CKA_ID, id.data(), id.size()}});
    // Fatal, because the next line takes the first element.
    ASSERT_EQ(publicKeys.size(), 1u);
    EXPECT_EQ(Attribute(session, publicKeys[0], CKA_MODULUS), modulus);
    EXPECT_EQ(Attribute(session, PrivateKeyWithId(session, id), CKA_MODULUS), modulus);
  }
}

TEST_F(Pkcs11Test, KeyPairsHaveRsaAttributesAndPrivateKeysStaySensitive) {
  const CK_SESSION_HANDLE session = Open();
  ASSERT_EQ(Login(session, Pin()), CKR_OK);
  const auto privateKeys = FindClass(session, CKO_PRIVATE_KEY);
  // Fails here when a login does not show the keys; with an empty list the loop below would check
  // nothing and pass.
  ASSERT_EQ(privateKeys.size(), 3u);
  for (CK_OBJECT_HANDLE key : privateKeys) {
    EXPECT_EQ(Attribute(session, key, CKA_KEY_TYPE), p11::ValueBytes<CK_KEY_TYPE>(CKK_RSA));
    EXPECT_EQ(Attribute(session, key, CKA_MODULUS_BITS), p11::ValueBytes<CK_ULONG>(1024));
    // Big integers are given with the high byte first and without leading zeros: 65537 is 01 00
    // 01.
    EXPECT_EQ(Attribute(session, key, CKA_PUBLIC_EXPONENT), (Bytes{0x01, 0x00, 0x01}));
    EXPECT_TRUE(Flag(session, key, CKA_SIGN));
    EXPECT_TRUE(Flag(session, key, CKA_DECRYPT));
    EXPECT_TRUE(Flag(session, key, CKA_SENSITIVE));
    EXPECT_TRUE(Flag(session, key, CKA_PRIVATE));
    EXPECT_FALSE(Flag(session, key, CKA_EXTRACTABLE));
    // Says more than the line before: not only is the key not extractable now, it has not been so
    // at any time.
    EXPECT_TRUE(Flag(session, key, CKA_NEVER_EXTRACTABLE));
  }
  for (CK_OBJECT_HANDLE key : FindClass(session, CKO_PUBLIC_KEY)) {
    EXPECT_TRUE(Flag(session, key, CKA_VERIFY));
    EXPECT_FALSE(Flag(session, key, CKA_PRIVATE));
    EXPECT_EQ(Attribute(session, key, CKA_MODULUS).size(), 128u);
  }
}

TEST_F(Pkcs11Test, GetAttributeValueFollowsTheStandardsRules) {
  const CK_SESSION_HANDLE session = Open();
  ASSERT_EQ(Login(session, Pin()), CKR_OK);
  const CK_OBJECT_HANDLE key = FindClass(session, CKO_PRIVATE_KEY).at(0);
  // Passed as the length together with a null buffer. The module must ignore it as a size and
  // overwrite it with 128, so an answer that left the field alone would be noticed.
  const CK_ULONG kUntouched = 12345;
  // `room` is the length going in and `length` the one expected back. A failing row still expects
  // a written length, the marker for an unavailable value.
  struct Case {
    const char* name;
    CK_ATTRIBUTE_TYPE type;
    bool withBuffer;
    CK_ULONG room;
    CK_RV expected;
    CK_ULONG length;
  };
  // The modulus has 128 bytes, so 127 is the largest room that must be refused. The two sensitive
  // rows show that asking for the length alone gives no more away than asking for the value.
  const Case cases[] = {
      {"sensitive", CKA_PRIVATE_EXPONENT, true, 256, CKR_ATTRIBUTE_SENSITIVE, CK_UNAVAILABLE_INFORMATION},
      {"sensitive, length asked", CKA_PRIME_1, false, 0, CKR_ATTRIBUTE_SENSITIVE, CK_UNAVAILABLE_INFORMATION},
      {"not an attribute of a key", CKA_VALUE, true, 256, CKR_ATTRIBUTE_TYPE_INVALID, CK_UNAVAILABLE_INFORMATION},
      {"length asked", CKA_MODULUS, false, kUntouched, CKR_OK, 128},
      {"too small", CKA_MODULUS, true, 127, CKR_BUFFER_TOO_SMALL, CK_UNAVAILABLE_INFORMATION},
      {"room enough", CKA_MODULUS, true, 256, CKR_OK, 128},
  };
  for (const Case& c : cases) {
    // Buffer and entry are made anew for each row, because the call writes the answer into the
    // entry's length field.
    Bytes buffer(256);
    CK_ATTRIBUTE entry{c.type, c.withBuffer ? buffer.data() : nullptr, c.room};
    EXPECT_EQ(p11_->C_GetAttributeValue(session, key, &entry, 1), c.expected) << c.name;
    EXPECT_EQ(entry.ulValueLen, c.length) << c.name;
  }
  // Every entry is processed; the error is reported for the whole call.
  CK_BBOOL sign = CK_FALSE;
  Bytes exponent(128);
  // The refused attribute comes first, so the second is filled in only if the module goes on after
  // the refusal.
  CK_ATTRIBUTE entries[] = {
      {CKA_PRIVATE_EXPONENT, exponent.data(), exponent.size()},
      {CKA_SIGN, &sign, sizeof sign},
  };
  EXPECT_EQ(p11_->C_GetAttributeValue(session, key, entries, 2), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(entries[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(entries[1].ulValueLen, sizeof sign);
  EXPECT_EQ(sign, CK_TRUE);
  // 999 stands for no object of this token. The bad handle fails the call as a whole, before any
  // single attribute matters.
  EXPECT_EQ(p11_->C_GetAttributeValue(session, 999, entries, 2), CKR_OBJECT_HANDLE_INVALID);
}

// ---- mechanisms ------------------------------------------------------------------

struct SignCase {
  // Pairs a mechanism with the name under which OpenSSL knows its digest, so that the loop can
  // have each signature checked outside the module.
  CK_MECHANISM_TYPE mechanism;
  const char* digest;
};
const SignCase kSignCases[] = {
    {CKM_SHA256_RSA_PKCS, "SHA256"}, {CKM_SHA1_RSA_PKCS, "SHA1"},     {CKM_SHA224_RSA_PKCS, "SHA224"},
    {CKM_SHA384_RSA_PKCS, "SHA384"}, {CKM_SHA512_RSA_PKCS, "SHA512"}, {CKM_MD5_RSA_PKCS, "MD5"},
};

// Verifies `signature` over `data` with the public key of the DER
// certificate `der`, as any PKCS#1 v1.5 verifier does.
bool OpensslVerifies(const Bytes& der, const char* digest, const Bytes& data, const Bytes& signature) {
  // A moving copy of the start, as d2i_X509 advances it.
  const unsigned char* at = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> x509(d2i_X509(nullptr, &at, static_cast<long>(der.size())), X509_free);
  // A certificate that does not parse counts as a failed verification and not as an error of its
  // own.
  if (!x509) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, digest, nullptr), EVP_MD_free);
  // The null check on the digest comes first in the chain, since fetching by name fails for a
  // digest the loaded providers do not offer. Both calls have to give exactly 1: OpenSSL reports
  // errors with other values, some of them negative.
  return md && EVP_DigestVerifyInit(ctx.get(), nullptr, md.get(), nullptr, X509_get0_pubkey(x509.get())) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

// Takes each mechanism through the one-call form, the form in parts and the module's own
// verification. OpenSSL with the certificate is the independent judge; the other results are
// compared with the signature it accepted.
TEST_F(Pkcs11Test, HashAndSignSignaturesVerifyWithOpensslAgainstTheCertificate) {
  const CK_SESSION_HANDLE session = Open();
  ASSERT_EQ(Login(session, Pin()), CKR_OK);
  const CK_OBJECT_HANDLE cert = FindClass(session, CKO_CERTIFICATE).at(1);
  const Bytes der = Attribute(session, cert, CKA_VALUE);
  // The key is found through the certificate's ID and not by position, because the verification
  // needs the two to belong together and the order of a search promises nothing about that.
  const CK_OBJECT_HANDLE key = PrivateKeyWithId(session, Attribute(session, cert, CKA_ID));
  CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
  Bytes id = Attribute(session, cert, CKA_ID);
  const CK_OBJECT_HANDLE publicKey =
      Find(session, {{CKA_CLASS, &publicClass, sizeof publicClass}, {CKA_ID, id.data(), id.size()}}).at(0);
  Bytes data(3000);
  // A pattern that is not constant, so that parts taken from the wrong place would change the
  // digest.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);

  for (const SignCase& c : kSignCases) {
    SCOPED_TRACE(c.digest);
    CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
    ASSERT_EQ(p11_->C_SignInit(session, &mechanism, key), CKR_OK);
    // The two-call convention: the length, then a short buffer, then room.
    CK_ULONG length = 0;
    // Asking for the length does not end the operation, and neither does the refusal for a short
    // buffer below. That is why three C_Sign calls follow one C_SignInit, and only the last one
    // finishes it.
    ASSERT_EQ(p11_->C_Sign(session, data.data(), data.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 128u);
    Bytes signature(128);
    // Half of what is needed. The refused call writes 128 back, and the next call uses that same
    // variable as its room.
    length = 64;
    EXPECT_EQ(p11_->C_Sign(session, data.data(), data.size(), signature.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 128u);
    ASSERT_EQ(p11_->C_Sign(session, data.data(), data.size(), signature.data(), &length), CKR_OK);
    EXPECT_TRUE(OpensslVerifies(der, c.digest, data, signature));

    // In parts the signature is the same (PKCS#1 v1.5 is deterministic).
    ASSERT_EQ(p11_->C_SignInit(session, &mechanism, key), CKR_OK);
    // The split is 1000 and 2000 bytes. 1000 is no multiple of 64 or 128, so for each of these
    // digests a partial block has to be carried over to the second part.
    ASSERT_EQ(p11_->C_SignUpdate(session, data.data(), 1000), CKR_OK);
    ASSERT_EQ(p11_->C_SignUpdate(session, data.data() + 1000, data.size() - 1000), CKR_OK);
    Bytes inParts(128);
    length = inParts.size();
    ASSERT_EQ(p11_->C_SignFinal(session, inParts.data(), &length), CKR_OK);
    EXPECT_EQ(inParts, signature);

    // C_Verify accepts it and refuses it with one bit changed.
    ASSERT_EQ(p11_->C_VerifyInit(session, &mechanism, publicKey), CKR_OK);
    EXPECT_EQ(p11_->C_Verify(session, data.data(), data.size(), signature.data(), signature.size()), CKR_OK);
    signature[100] ^= 0x01;
    // C_Verify ends the operation whether or not the signature holds, so each attempt starts with
    // C_VerifyInit.
    ASSERT_EQ(p11_->C_VerifyInit(session, &mechanism, publicKey), CKR_OK);
    EXPECT_EQ(p11_->C_Verify(session, data.data(), data.size(), signature.data(), signature.size()),
              CKR_SIGNATURE_INVALID);
    ASSERT_EQ(p11_->C_VerifyInit(session, &mechanism, publicKey), CKR_OK);
    // One byte short. The length is judged separately from the content and has its own return
    // value.
    EXPECT_EQ(p11_->C_Verify(session, data.data(), data.size(), signature.data(), 127), CKR_SIGNATURE_LEN_RANGE);
  }
}

TEST_F(Pkcs11Test, RawPkcs1SignatureOfADigestInfoEqualsTheHashAndSignOne) {
  const CK_SESSION_HANDLE session = Open();
  ASSERT_EQ(Login(session, Pin()), CKR_OK);
  const CK_OBJECT_HANDLE key = FindClass(session, CKO_PRIVATE_KEY).at(0);
  Bytes data = {'a', 'b', 'c'};
  // DigestInfo of SHA-256("abc").
  Bytes message = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                   0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  Bytes digest(32);
  CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
  CK_ULONG length = digest.size();
  // The hash comes from the module's own digest mechanism, so the comparison below also ties
  // C_Digest to the hashing inside CKM_SHA256_RSA_PKCS.
  ASSERT_EQ(p11_->C_DigestInit(session, &sha256), CKR_OK);
  ASSERT_EQ(p11_->C_Digest(session, data.data(), data.size(), digest.data(), &length), CKR_OK);
  // The 19 bytes of header and the 32 of the hash make 51, the complete DigestInfo.
  message.insert(message.end(), digest.begin(), digest.end());

  // Signs in one call under the captured key. The input is a non-const reference because the API
  // takes a non-const pointer.
  auto sign = [&](CK_MECHANISM_TYPE type, Bytes& input) {
    CK_MECHANISM mechanism{type, nullptr, 0};
    Bytes signature(128);
    CK_ULONG size = signature.size();
    EXPECT_EQ(p11_->C_SignInit(session, &mechanism, key), CKR_OK);
    EXPECT_EQ(p11_->C_Sign(session, input.data(), input.size(), signature.data(), &size), CKR_OK);
    return signature;
  };
  // CKM_RSA_PKCS pads what it is given and hashes nothing. With the DigestInfo as input it
  // therefore has to give the very block that the hashing mechanism builds from "abc".
  EXPECT_EQ(sign(CKM_RSA_PKCS, message), sign(CKM_SHA256_RSA_PKCS, data));

  // More than the block holds (128 - 11 bytes) is refused.
  Bytes tooLong(118);
  CK_MECHANISM raw{CKM_RSA_PKCS, nullptr, 0};
  Bytes signature(128);
  length = signature.size();
  // The start succeeds because the length of the data is not known yet; the refusal can come only
  // from C_Sign.
  ASSERT_EQ(p11_->C_SignInit(session, &raw, key), CKR_OK);
  EXPECT_EQ(p11_->C_Sign(session, tooLong.data(), tooLong.size(), signature.data(), &length), CKR_DATA_LEN_RANGE);
}

TEST_F(Pkcs11Test, SigningNeedsTheUsersLogin) {
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  CK_MECHANISM mechanism{};
  ASSERT_NO_FATAL_FAILURE(StartSigning(&session, &key, &mechanism));
  ASSERT_EQ(p11_->C_Logout(session), CKR_OK);
  // The logout ended the operation, and the key is out of sight.
  Bytes data(8), signature(128);
  CK_ULONG length = signature.size();
  // Two different answers are expected: C_Sign finds no started operation, while a new C_SignInit
  // with the old key handle is told about the missing login.
  EXPECT_EQ(p11_->C_Sign(session, data.data(), data.size(), signature.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(p11_->C_SignInit(session, &mechanism, key), CKR_USER_NOT_LOGGED_IN);
  CK_MECHANISM unknown{CKM_RSA_9796, nullptr, 0};
  // Logged in again first, so that the unknown mechanism is the one reason left for a refusal.
  ASSERT_EQ(Login(session, Pin()), CKR_OK);
  EXPECT_EQ(p11_->C_SignInit(session, &unknown, key), CKR_MECHANISM_INVALID);
}

TEST_F(Pkcs11Test, DigestsMatchOpenssl) {
  // A read-only session without a login is enough, as digests involve no key.
  const CK_SESSION_HANDLE session = Open(CKF_SERIAL_SESSION);
  const struct {
    CK_MECHANISM_TYPE mechanism;
    const char* name;
  } cases[] = {{CKM_MD5, "MD5"},       {CKM_SHA_1, "SHA1"},     {CKM_SHA224, "SHA224"},
               {CKM_SHA256, "SHA256"}, {CKM_SHA384, "SHA384"}, {CKM_SHA512, "SHA512"}};
  Bytes data(5000, 0x5A);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sized for the longest digest OpenSSL has and cut to the real size afterwards, which is then
    // what the module's length is measured against.
    Bytes expected(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, c.name, nullptr), EVP_MD_free);
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), expected.data(), &size, md.get(), nullptr), 1);
    expected.resize(size);

    CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
    ASSERT_EQ(p11_->C_DigestInit(session, &mechanism), CKR_OK);
    CK_ULONG length = 0;
    // The length question leaves the digest operation open, so the call with the buffer follows
    // without a second C_DigestInit.
    ASSERT_EQ(p11_->C_Digest(session, data.data(), data.size(), nullptr, &length), CKR_OK);
    ASSERT_EQ(length, size);
    Bytes once(length);
    ASSERT_EQ(p11_->C_Digest(session, data.data(), data.size(), once.data(), &length), CKR_OK);
    EXPECT_EQ(once, expected);

    ASSERT_EQ(p11_->C_DigestInit(session, &mechanism), CKR_OK);
    // 17 bytes are less than any of these digests takes in at a time (64 or 128), so the first
    // part has to be kept until the second arrives.
    ASSERT_EQ(p11_->C_DigestUpdate(session, data.data(), 17), CKR_OK);
    ASSERT_EQ(p11_->C_DigestUpdate(session, data.data() + 17, data.size() - 17), CKR_OK);
    Bytes parts(size);
    // Room for one byte is refused, the needed size is written back, and the digest stays
    // available: the next C_DigestFinal delivers it with that size as its room.
    length = 1;
    EXPECT_EQ(p11_->C_DigestFinal(session, parts.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, size);
    ASSERT_EQ(p11_->C_DigestFinal(session, parts.data(), &length), CKR_OK);
    EXPECT_EQ(parts, expected);
  }
}

// Randomness cannot be compared with an expected value, so the test looks for two signs of
// failure: the same bytes twice, and a buffer left at the zeros it was created with.
TEST_F(Pkcs11Test, GenerateRandomFillsTheBufferFromTheToken) {
  const CK_SESSION_HANDLE session = Open(CKF_SERIAL_SESSION);
  Bytes first(3000), second(3000);
  ASSERT_EQ(p11_->C_GenerateRandom(session, first.data(), first.size()), CKR_OK);
  ASSERT_EQ(p11_->C_GenerateRandom(session, second.data(), second.size()), CKR_OK);
  EXPECT_NE(first, second);
  EXPECT_NE(first, Bytes(3000));
  // The generator is the token's and takes no seed from the application; the bytes passed here
  // merely make the arguments valid.
  EXPECT_EQ(p11_->C_SeedRandom(session, first.data(), 16), CKR_RANDOM_SEED_NOT_SUPPORTED);
}

// ---- the debug log ------------------------------------------------------------------

// The module with SECMODULE_DEBUG set from its first call on: every C_ call
// writes one line to the file SECMODULE_DEBUG_FILE names.
class Pkcs11DebugLogTest : public Pkcs11Test {
 protected:
  // The environment has to be prepared before the base SetUp, which loads and initialises the
  // module. Set later, the variables could miss the C_Initialize line that the test looks for.
  void SetUp() override {
    std::error_code error;
    logDir_ = sm::test::MakePrivateDir("p11debug", error);
    ASSERT_FALSE(error) << error.message();
    log_ = logDir_ / "debug.log";
    setenv("SECMODULE_DEBUG", "1", 1);
    setenv("SECMODULE_DEBUG_FILE", log_.c_str(), 1);
    Pkcs11Test::SetUp();
  }
  // The base TearDown goes first, so the module still finalises with its log file in place. The
  // variables are then removed because they belong to the whole process and would otherwise reach
  // later tests, and the directory goes last.
  void TearDown() override {
    Pkcs11Test::TearDown();
    unsetenv("SECMODULE_DEBUG");
    unsetenv("SECMODULE_DEBUG_FILE");
    std::error_code ec;
    std::filesystem::remove_all(logDir_, ec);
  }
  // Reads the file from the start on each call, so it returns what has been written up to now. A
  // missing file gives an empty string.
  std::string Log() const {
    std::ifstream in(log_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path logDir_, log_;
};

TEST_F(Pkcs11DebugLogTest, EachCallIsALineWithItsSessionAndReturnValueAndNoPin) {
  const CK_SESSION_HANDLE session = Open();
  // An unusual text, so that finding it in the log could not be a coincidence with a handle or a
  // code.
  const std::string wrongPin = "9999-wrong";
  ASSERT_EQ(Login(session, wrongPin), CKR_PIN_INCORRECT);
  ASSERT_EQ(Login(session, Pin()), CKR_OK);
  Bytes random(16);
  ASSERT_EQ(p11_->C_GenerateRandom(session, random.data(), random.size()), CKR_OK);
  ASSERT_EQ(p11_->C_CloseSession(session), CKR_OK);
  // Closing twice is deliberate: it puts a failed call with a session number into the log beside
  // the successful one.
  ASSERT_EQ(p11_->C_CloseSession(session), CKR_SESSION_HANDLE_INVALID);
  const std::string s = std::to_string(session);
  // Session numbers are assigned by the module, so the expected lines are built from the handle it
  // gave. Each ends in a line break, which keeps a line with further text at its end from
  // matching.
  const std::string lines[] = {
      "secmodule-pkcs11: C_Initialize: CKR_OK (0x0)\n",
      "secmodule-pkcs11: C_OpenSession slot 0: CKR_OK (0x0)\n",
      "secmodule-pkcs11: C_Login session " + s + ": CKR_PIN_INCORRECT (0xa0)\n",
      "secmodule-pkcs11: C_Login session " + s + ": CKR_OK (0x0)\n",
      "secmodule-pkcs11: C_GenerateRandom session " + s + ": CKR_OK (0x0)\n",
      "secmodule-pkcs11: C_CloseSession session " + s + ": CKR_OK (0x0)\n",
      "secmodule-pkcs11: C_CloseSession session " + s + ": CKR_SESSION_HANDLE_INVALID (0xb3)\n",
  };
  const std::string log = Log();
  // Looks for each line anywhere in the log and does not check the order. The whole log is printed
  // on a miss.
  for (const std::string& line : lines) EXPECT_NE(log.find(line), std::string::npos) << line << "in\n" << log;
  // The library below writes its own lines to the same file.
  EXPECT_NE(log.find("secmodule: SM_Login handle "), std::string::npos) << log;
  // The PIN that was accepted and the one that was refused are both looked for, since the two take
  // different ways through the login.
  for (const std::string& secret : {Pin(), wrongPin}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "a PIN is in the log";
  }
}

// A certificate's public key as OpenSSL holds it.
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
// X509_get_pubkey returns a reference of its own, so the key outlives the certificate freed at the
// end of this function. The result is null when the certificate does not parse, and the caller has
// to test for that.
Pkey PublicKeyOf(const Bytes& der) {
  const unsigned char* at = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> x509(d2i_X509(nullptr, &at, static_cast<long>(der.size())), X509_free);
  EVP_PKEY* key = x509 ? X509_get_pubkey(x509.get()) : nullptr;
  return Pkey(key, EVP_PKEY_free);
}

using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Adds a logged-in read/write session and one provisioned key pair, held on both sides: as object
// handles for the module and as an OpenSSL key from the certificate. Tests can so do one half of
// an operation with the module and the other with OpenSSL.
class Pkcs11RsaTest : public Pkcs11Test {
 protected:
  void SetUp() override {
    Pkcs11Test::SetUp();
    // A fatal failure in the base SetUp returns from that function only. Without this line the
    // code below could call through a null function list.
    if (HasFatalFailure()) return;
    session_ = Open();
    ASSERT_EQ(Login(session_, Pin()), CKR_OK);
    const CK_OBJECT_HANDLE cert = FindClass(session_, CKO_CERTIFICATE).at(2);
    Bytes id = Attribute(session_, cert, CKA_ID);
    // The three key members must belong to one pair. The certificate's ID selects both handles,
    // and the certificate's own value supplies the OpenSSL key.
    privateKey_ = PrivateKeyWithId(session_, id);
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    publicKey_ = Find(session_, {{CKA_CLASS, &publicClass, sizeof publicClass}, {CKA_ID, id.data(), id.size()}}).at(0);
    key_ = PublicKeyOf(Attribute(session_, cert, CKA_VALUE));
    ASSERT_TRUE(key_);
  }

  // The mechanism is copied, but its pParameter still points at the caller's parameters, which
  // have to live through the call. The const_cast is needed because Cryptoki declares input data
  // as non-const.
  Bytes Sign(CK_MECHANISM mechanism, const Bytes& data) {
    Bytes signature(128);
    CK_ULONG length = signature.size();
    EXPECT_EQ(p11_->C_SignInit(session_, &mechanism, privateKey_), CKR_OK);
    EXPECT_EQ(p11_->C_Sign(session_, const_cast<std::uint8_t*>(data.data()), data.size(), signature.data(), &length),
              CKR_OK);
    return signature;
  }

  // The start has to succeed; only the result of the decryption itself is left to the caller.
  CK_RV Decrypt(CK_MECHANISM mechanism, const Bytes& in, Bytes& out) {
    EXPECT_EQ(p11_->C_DecryptInit(session_, &mechanism, privateKey_), CKR_OK);
    out.assign(128, 0);
    CK_ULONG length = out.size();
    const CK_RV rv = p11_->C_Decrypt(session_, const_cast<std::uint8_t*>(in.data()), in.size(), out.data(), &length);
    // `out` ends up with exactly the plaintext, or empty after a failure, so it can be compared
    // directly.
    out.resize(rv == CKR_OK ? length : 0);
    return rv;
  }

  // OpenSSL's encryption of `plaintext` with the token's public key and
  // `padding`: a whole block, or empty (and a failure) when OpenSSL refuses.
  Bytes OpensslEncrypt(int padding, const Bytes& plaintext) {
    PkeyCtx ctx(EVP_PKEY_CTX_new(key_.get(), nullptr), EVP_PKEY_CTX_free);
    Bytes out(128);
    std::size_t size = out.size();
    // The chain stops at the first refusal. The last condition demands a full 128-byte block,
    // because the callers pass the result on as a complete ciphertext.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), out.data(), &size, plaintext.data(), plaintext.size()) != 1 ||
        size != out.size()) {
      ADD_FAILURE() << "OpenSSL's encryption failed";
      return {};
    }
    return out;
  }

  // Returns the verdict unchecked, as the tests want both accepted and refused signatures. It
  // starts a new operation on each call, so calls can follow one another freely.
  CK_RV Verify(CK_MECHANISM mechanism, const Bytes& data, const Bytes& signature) {
    EXPECT_EQ(p11_->C_VerifyInit(session_, &mechanism, publicKey_), CKR_OK);
    return p11_->C_Verify(session_, const_cast<std::uint8_t*>(data.data()), data.size(),
                          const_cast<std::uint8_t*>(signature.data()), signature.size());
  }

  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE privateKey_ = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE publicKey_ = CK_INVALID_HANDLE;
  // The deleter has to be named here: it is a function pointer, and a unique_ptr of that kind has
  // no default constructor.
  Pkey key_{nullptr, EVP_PKEY_free};
};

// The separator after the padding found at every offset of the block (the
// decoder looks at eight bytes at a time), from the shortest padding to none
// of the message left.
TEST_F(Pkcs11RsaTest, PkcsOneDecryptionFindsTheSeparatorAtEveryOffset) {
  // A block is 00 02, at least 8 padding bytes, a 00 separator and the message. The separator so
  // sits at offset 127 - size: at 127 for the empty message and at 10 for 117 bytes, the longest
  // that 128 - 11 leaves room for.
  for (std::size_t size = 0; size <= 117; ++size) {
    SCOPED_TRACE(size);
    Bytes plaintext(size);
    for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 37 + 1);
    // Zero bytes in the message after the separator are the message's.
    if (size > 2) plaintext[size / 2] = 0;
    const Bytes ciphertext = OpensslEncrypt(RSA_PKCS1_PADDING, plaintext);
    ASSERT_FALSE(ciphertext.empty());
    Bytes back;
    ASSERT_EQ(Decrypt({CKM_RSA_PKCS, nullptr, 0}, ciphertext, back), CKR_OK);
    EXPECT_EQ(back, plaintext);
  }
}

// Encrypts with OpenSSL and decrypts with the module, so an error made alike in both directions
// cannot hide. Each case then tries a short output buffer, a ciphertext of the wrong length and,
// where there is padding, a changed ciphertext.
TEST_F(Pkcs11RsaTest, DecryptionUndoesOpensslEncryptionAndRefusesBadPadding) {
  Bytes label = {'t', 'a', 'g'};
  CK_RSA_PKCS_OAEP_PARAMS oaepSha1{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
  // The label is part of what OAEP checks, so the same three bytes have to be given to OpenSSL
  // below. The other parameter set has none, which covers the empty label.
  CK_RSA_PKCS_OAEP_PARAMS oaepSha256{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, label.data(), label.size()};
  // `md` is set for the OAEP rows only and tells the loop whether OpenSSL needs OAEP settings.
  // plaintextSize stays within each padding's limit: 117 for PKCS#1 v1.5, 128 - 2*32 - 2 = 62 for
  // OAEP with SHA-256, and the full 128 for raw.
  struct Case {
    const char* name;
    CK_MECHANISM mechanism;
    int padding;
    const EVP_MD* md;
    std::size_t plaintextSize;
  };
  const Case cases[] = {
      {"PKCS#1 v1.5", {CKM_RSA_PKCS, nullptr, 0}, RSA_PKCS1_PADDING, nullptr, 40},
      {"PKCS#1 v1.5, longest", {CKM_RSA_PKCS, nullptr, 0}, RSA_PKCS1_PADDING, nullptr, 117},
      {"OAEP SHA-1", {CKM_RSA_PKCS_OAEP, &oaepSha1, sizeof oaepSha1}, RSA_PKCS1_OAEP_PADDING, EVP_sha1(), 30},
      {"OAEP SHA-256, label", {CKM_RSA_PKCS_OAEP, &oaepSha256, sizeof oaepSha256}, RSA_PKCS1_OAEP_PADDING,
       EVP_sha256(), 62},
      {"raw", {CKM_RSA_X_509, nullptr, 0}, RSA_NO_PADDING, nullptr, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes plaintext(c.plaintextSize);
    for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<std::uint8_t>(i + 1);
    if (c.padding == RSA_NO_PADDING) plaintext[0] = 0;  // below the modulus
    PkeyCtx ctx(EVP_PKEY_CTX_new(key_.get(), nullptr), EVP_PKEY_CTX_free);
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), c.padding), 1);
    if (c.md != nullptr) {
      ASSERT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), c.md), 1);
      ASSERT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), c.md), 1);
      // This cast is sound because a row with `md` has CK_RSA_PKCS_OAEP_PARAMS as its parameter;
      // the other rows have a null pointer there.
      const auto& params = *static_cast<CK_RSA_PKCS_OAEP_PARAMS*>(c.mechanism.pParameter);
      if (params.ulSourceDataLen != 0) {
        // The set0 call takes ownership of the label and frees it with the context, so it gets a
        // heap copy and not the vector's own bytes.
        ASSERT_EQ(EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), OPENSSL_memdup(label.data(), label.size()),
                                                   static_cast<int>(label.size())),
                  1);
      }
    }
    Bytes ciphertext(128);
    std::size_t size = ciphertext.size();
    ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), ciphertext.data(), &size, plaintext.data(), plaintext.size()), 1);
    ASSERT_EQ(size, 128u);

    CK_MECHANISM mechanism = c.mechanism;
    ASSERT_EQ(p11_->C_DecryptInit(session_, &mechanism, privateKey_), CKR_OK);
    CK_ULONG length = 0;
    ASSERT_EQ(p11_->C_Decrypt(session_, ciphertext.data(), ciphertext.size(), nullptr, &length), CKR_OK);
    // The question for the length is answered with the block size as an upper bound, while the
    // short buffer below is told the exact length. The test fixes both answers.
    EXPECT_EQ(length, 128u);
    Bytes out(128);
    // One byte less than needed. The refusal must keep the operation open, as the next call
    // decrypts without a new C_DecryptInit and takes the corrected length as its room.
    length = c.plaintextSize - 1;
    ASSERT_EQ(p11_->C_Decrypt(session_, ciphertext.data(), ciphertext.size(), out.data(), &length),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, c.plaintextSize);
    ASSERT_EQ(p11_->C_Decrypt(session_, ciphertext.data(), ciphertext.size(), out.data(), &length), CKR_OK);
    out.resize(length);
    EXPECT_EQ(out, plaintext);

    ASSERT_EQ(p11_->C_DecryptInit(session_, &mechanism, privateKey_), CKR_OK);
    length = 128;
    // The output has room enough, so only the 127-byte input can be the reason.
    EXPECT_EQ(p11_->C_Decrypt(session_, ciphertext.data(), 127, out.data(), &length), CKR_ENCRYPTED_DATA_LEN_RANGE);
    // Raw RSA has no padding to check: any changed number below the modulus would decrypt to some
    // block, so the last check does not apply.
    if (c.padding == RSA_NO_PADDING) continue;
    // Another ciphertext of the same length decrypts to a block that fails the padding check.
    ciphertext[5] ^= 0x40;
    ASSERT_EQ(p11_->C_DecryptInit(session_, &mechanism, privateKey_), CKR_OK);
    length = 128;
    EXPECT_EQ(p11_->C_Decrypt(session_, ciphertext.data(), ciphertext.size(), out.data(), &length),
              CKR_ENCRYPTED_DATA_INVALID);
  }
}

// Here the module does both directions, the public operation and the private one. The last part
// then compares the raw public operation with OpenSSL's, which a round trip alone could not vouch
// for.
TEST_F(Pkcs11RsaTest, PublicKeyEncryptionRoundTripsThroughTheToken) {
  CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
  struct Case {
    const char* name;
    CK_MECHANISM mechanism;
    // The longest plaintext the mechanism takes with a 128-byte modulus. One byte more is used
    // below to provoke the refusal.
    std::size_t longest;
    bool randomized;
  };
  const Case cases[] = {
      {"PKCS#1 v1.5", {CKM_RSA_PKCS, nullptr, 0}, 117, true},
      {"OAEP SHA-256", {CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep}, 62, true},
      {"raw", {CKM_RSA_X_509, nullptr, 0}, 128, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes plaintext(c.longest, 0x5C);
    plaintext[0] = 0x00;  // the raw number stays below the modulus
    // The expected result is checked inside, so a call made for its refusal can ignore the
    // returned bytes. The mechanism is copied each time because the cases are const and the API
    // wants a non-const pointer.
    auto encrypt = [&](Bytes& in, CK_RV expected) {
      CK_MECHANISM mechanism = c.mechanism;
      EXPECT_EQ(p11_->C_EncryptInit(session_, &mechanism, publicKey_), CKR_OK);
      Bytes out(128);
      CK_ULONG length = out.size();
      EXPECT_EQ(p11_->C_Encrypt(session_, in.data(), in.size(), out.data(), &length), expected);
      return out;
    };
    const Bytes first = encrypt(plaintext, CKR_OK);
    Bytes back;
    CK_MECHANISM mechanism = c.mechanism;
    ASSERT_EQ(Decrypt(mechanism, first, back), CKR_OK);
    EXPECT_EQ(back, plaintext);
    // Encrypts the same plaintext a second time. The two padded mechanisms mix in fresh random
    // bytes and must give another ciphertext; the raw one has none and must repeat itself.
    EXPECT_EQ(encrypt(plaintext, CKR_OK) != first, c.randomized);
    Bytes tooLong(c.longest + 1, 0x01);
    if (c.randomized) encrypt(tooLong, CKR_DATA_LEN_RANGE);
  }
  // The raw public operation is OpenSSL's.
  Bytes number(128, 0x11);
  number[0] = 0x00;
  // Comparing ciphertexts directly works only without padding, where the result depends on nothing
  // but the number and the key.
  const Bytes expected = OpensslEncrypt(RSA_NO_PADDING, number);
  ASSERT_FALSE(expected.empty());
  CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
  ASSERT_EQ(p11_->C_EncryptInit(session_, &raw, publicKey_), CKR_OK);
  Bytes out(128);
  CK_ULONG length = out.size();
  ASSERT_EQ(p11_->C_Encrypt(session_, number.data(), number.size(), out.data(), &length), CKR_OK);
  EXPECT_EQ(out, expected);
}

// OpenSSL judges the signatures with the salt length fixed to that of the case, so a module that
// used another salt length than asked for would be caught.
TEST_F(Pkcs11RsaTest, PssSignaturesVerifyWithOpenssl) {
  Bytes data(500, 0x33);
  Bytes hash(32);
  unsigned int hashSize = 0;
  ASSERT_EQ(EVP_Digest(data.data(), data.size(), hash.data(), &hashSize, EVP_sha256(), nullptr), 1);
  struct Case {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    CK_RSA_PKCS_PSS_PARAMS params;
    const Bytes* input;
  };
  // The last row passes the hash as its input, since CKM_RSA_PKCS_PSS does no hashing itself. The
  // other two pass the data, and the mechanism computes the same hash.
  const Case cases[] = {
      {"SHA256_RSA_PKCS_PSS, salt 32", CKM_SHA256_RSA_PKCS_PSS, {CKM_SHA256, CKG_MGF1_SHA256, 32}, &data},
      {"SHA256_RSA_PKCS_PSS, no salt", CKM_SHA256_RSA_PKCS_PSS, {CKM_SHA256, CKG_MGF1_SHA256, 0}, &data},
      {"RSA_PKCS_PSS over the digest", CKM_RSA_PKCS_PSS, {CKM_SHA256, CKG_MGF1_SHA256, 20}, &hash},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because pParameter is a non-const pointer and the cases are const. It has to stay in
    // place for the Verify calls further down, too.
    CK_RSA_PKCS_PSS_PARAMS params = c.params;
    CK_MECHANISM mechanism{c.mechanism, &params, sizeof params};
    Bytes signature = Sign(mechanism, *c.input);

    PkeyCtx ctx(EVP_PKEY_CTX_new(key_.get(), nullptr), EVP_PKEY_CTX_free);
    ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), static_cast<int>(c.params.sLen)), 1);
    // EVP_PKEY_verify expects the digest and not the message, so `hash` is right for all three
    // rows, whichever input was signed.
    EXPECT_EQ(EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), hash.data(), hash.size()), 1);

    EXPECT_EQ(Verify(mechanism, *c.input, signature), CKR_OK);
    signature[64] ^= 0x08;
    EXPECT_EQ(Verify(mechanism, *c.input, signature), CKR_SIGNATURE_INVALID);
  }
  // The parameters must name the mechanism's own digest and fit the key.
  CK_RSA_PKCS_PSS_PARAMS mismatch{CKM_SHA_1, CKG_MGF1_SHA1, 20};
  CK_MECHANISM bad{CKM_SHA256_RSA_PKCS_PSS, &mismatch, sizeof mismatch};
  EXPECT_EQ(p11_->C_SignInit(session_, &bad, privateKey_), CKR_MECHANISM_PARAM_INVALID);
  // A 128-byte block holds at most 128 - 32 - 2 = 94 bytes of salt beside a SHA-256 hash, so 100
  // cannot fit. The key is needed to know that, and it is already at hand in C_SignInit.
  CK_RSA_PKCS_PSS_PARAMS tooLong{CKM_SHA256, CKG_MGF1_SHA256, 100};
  bad.pParameter = &tooLong;
  EXPECT_EQ(p11_->C_SignInit(session_, &bad, privateKey_), CKR_MECHANISM_PARAM_INVALID);
  // PSS has no default parameters to fall back on: leaving them out is refused like wrong ones.
  bad.pParameter = nullptr;
  bad.ulParameterLen = 0;
  EXPECT_EQ(p11_->C_SignInit(session_, &bad, privateKey_), CKR_MECHANISM_PARAM_INVALID);
}

TEST_F(Pkcs11RsaTest, RawSignatureIsThePrivateOperationOnTheNumber) {
  Bytes data = {0x12, 0x34, 0x56, 0x78};
  CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
  const Bytes signature = Sign(raw, data);
  PkeyCtx ctx(EVP_PKEY_CTX_new(key_.get(), nullptr), EVP_PKEY_CTX_free);
  // Recovering without padding applies the public operation and returns the whole block, so the
  // test sees exactly the number that was signed.
  ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
  Bytes recovered(128);
  std::size_t size = recovered.size();
  ASSERT_EQ(EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &size, signature.data(), signature.size()), 1);
  // Four bytes of data are taken as a number and filled up on the left: 124 zero bytes, then 12 34
  // 56 78.
  Bytes expected(128 - data.size());
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(recovered, expected);
  EXPECT_EQ(Verify(raw, data, signature), CKR_OK);
  // Only the last bit differs from the signed data, so the comparison has to reach the end of the
  // block.
  EXPECT_EQ(Verify(raw, Bytes{0x12, 0x34, 0x56, 0x79}, signature), CKR_SIGNATURE_INVALID);
}

// ---- generated key pairs -----------------------------------------------------------

class Pkcs11KeyGenTest : public Pkcs11Test {
 protected:
  // Generates a pair labelled `label` with ID `id`; the private key's handle.
  CK_RV Generate(CK_SESSION_HANDLE session, std::string label, Bytes id, CK_OBJECT_HANDLE* publicKey,
                 CK_OBJECT_HANDLE* privateKey, CK_ULONG bits = 1024, Bytes exponent = {0x01, 0x00, 0x01},
                 CK_BBOOL token = CK_TRUE) {
    // The arguments arrive by value because the templates below point straight into them; they
    // live until C_GenerateKeyPair has returned.
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE publicTemplate[] = {
        {CKA_TOKEN, &token, sizeof token},       {CKA_MODULUS_BITS, &bits, sizeof bits},
        {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()}, {CKA_VERIFY, &yes, sizeof yes},
        {CKA_LABEL, label.data(), label.size()}, {CKA_ID, id.data(), id.size()},
    };
    // Size and exponent stand in the public template alone. Label and ID are given in both, since
    // each half carries its own.
    CK_ATTRIBUTE privateTemplate[] = {
        {CKA_TOKEN, &token, sizeof token},
        {CKA_SIGN, &yes, sizeof yes},
        {CKA_LABEL, label.data(), label.size()},
        {CKA_ID, id.data(), id.size()},
    };
    // The numbers 6 and 4 are the lengths of the two arrays and have to change with them.
    return p11_->C_GenerateKeyPair(session, &mechanism, publicTemplate, 6, privateTemplate, 4, publicKey, privateKey);
  }

  // No class is given, so a complete pair counts as 2 and a pair that has lost one half as 1.
  std::vector<CK_OBJECT_HANDLE> WithId(CK_SESSION_HANDLE session, Bytes id) {
    return Find(session, {{CKA_ID, id.data(), id.size()}});
  }

  // A SHA-256 RSA signature by `privateKey` that C_Verify accepts with
  // `publicKey`.
  void ExpectSignsAndVerifies(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, CK_OBJECT_HANDLE privateKey) {
    // The assertions here are fatal to this helper only; a caller goes on with its next line after
    // a failure.
    Bytes data(100, 0x42), signature(128);
    CK_ULONG length = signature.size();
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(p11_->C_SignInit(session, &mechanism, privateKey), CKR_OK);
    ASSERT_EQ(p11_->C_Sign(session, data.data(), data.size(), signature.data(), &length), CKR_OK);
    ASSERT_EQ(p11_->C_VerifyInit(session, &mechanism, publicKey), CKR_OK);
    EXPECT_EQ(p11_->C_Verify(session, data.data(), data.size(), signature.data(), signature.size()), CKR_OK);
  }

  // Ends the sessions and the login together with whatever the module held in memory. Callers have
  // to open a session and log in again, and what they then find comes from the token.
  void Restart() {
    ASSERT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
  }
};

TEST_F(Pkcs11KeyGenTest, AGeneratedPairSignsAndPersistsWithItsLabelAndId) {
  CK_SESSION_HANDLE session = Open();
  ASSERT_EQ(Login(session, Pin()), CKR_OK);
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  ASSERT_EQ(Generate(session, "signing pair", {0xA1, 0xA2}, &publicKey, &privateKey), CKR_OK);
  EXPECT_EQ(Attribute(session, privateKey, CKA_LABEL), (Bytes{'s', 'i', 'g', 'n', 'i', 'n', 'g', ' ', 'p', 'a', 'i', 'r'}));
  EXPECT_EQ(Attribute(session, publicKey, CKA_MODULUS_BITS), p11::ValueBytes<CK_ULONG>(1024));
  EXPECT_TRUE(Flag(session, privateKey, CKA_SENSITIVE));
  EXPECT_FALSE(Flag(session, privateKey, CKA_EXTRACTABLE));
  EXPECT_EQ(Attribute(session, publicKey, CKA_MODULUS), Attribute(session, privateKey, CKA_MODULUS));

  ExpectSignsAndVerifies(session, publicKey, privateKey);
  // Read before the restart, to have something to hold against the key that comes back.
  const Bytes modulus = Attribute(session, publicKey, CKA_MODULUS);

  // A new start of the module, as another process would see the token.
  Restart();
  session = Open();
  ASSERT_EQ(Login(session, Pin()), CKR_OK);
  const auto found = WithId(session, {0xA1, 0xA2});
  ASSERT_EQ(found.size(), 2u);
  for (CK_OBJECT_HANDLE object : found) {
    EXPECT_EQ(Attribute(session, object, CKA_MODULUS), modulus);
    // "signing pair" has 12 characters; both halves were given the same label.
    EXPECT_EQ(Attribute(session, object, CKA_LABEL).size(), 12u);
  }
  // The 9 provisioned objects and the 2 halves of the new pair: the restart has neither lost nor
  // doubled anything.
  EXPECT_EQ(Find(session, {}).size(), 11u);
}

TEST_F(Pkcs11KeyGenTest, ATornRecordFallsBackToTheCopyBeforeIt) {
  CK_SESSION_HANDLE session = Open();
  ASSERT_EQ(Login(session, Pin()), CKR_OK);
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  ASSERT_EQ(Generate(session, "first", {0x01}, &publicKey, &privateKey), CKR_OK);
  ASSERT_EQ(Generate(session, "second", {0x02}, &publicKey, &privateKey), CKR_OK);
  // Nine provisioned objects and two pairs make 13. The check confirms that both pairs are there
  // before one is spoiled.
  ASSERT_EQ(Find(session, {}).size(), 13u);

  // The second record went to the copy at the end of the application
  // area; spoil a byte of it, as a write torn by a pulled token would.
  std::uint32_t handle = 0;
  // Goes past the module with a handle and a login of its own, as the write has to change the
  // token behind the module's back.
  ASSERT_EQ(SM_OpenSecModule(&handle, 0, 0), SM_OK);
  ASSERT_EQ(SM_Login(handle, sm::test::kSoftTokenPin), SM_OK);
  const std::uint8_t spoiled[2] = {0x5A, 0x5A};
  // The copy takes the last 1024 bytes of an area of 16046, so it starts at 15022. The two bytes
  // go 24 bytes into it, to offset 15046.
  ASSERT_EQ(SM_WriteNonVolatile(handle, 16046 - 1024 + 24, spoiled, 2), SM_OK);
  SM_CloseSecModule(handle);

  // The running module was initialised before the damage; starting it again makes it read the
  // records anew.
  Restart();
  session = Open();
  ASSERT_EQ(Login(session, Pin()), CKR_OK);
  EXPECT_EQ(WithId(session, {0x01}).size(), 2u);
  EXPECT_TRUE(WithId(session, {0x02}).empty());
  // The next record overwrites the spoiled copy and keeps the first pair.
  ASSERT_EQ(Generate(session, "third", {0x03}, &publicKey, &privateKey), CKR_OK);
  Restart();
  session = Open();
  ASSERT_EQ(Login(session, Pin()), CKR_OK);
  EXPECT_EQ(WithId(session, {0x01}).size(), 2u);
  EXPECT_EQ(WithId(session, {0x03}).size(), 2u);
}

TEST_F(Pkcs11KeyGenTest, DestroyRemovesGeneratedKeysFromTheTokenAndTheRecord) {
  // Opened before the login and kept open, to be refused later when it tries to destroy a token
  // object.
  const CK_SESSION_HANDLE readOnly = Open(CKF_SERIAL_SESSION);
  CK_SESSION_HANDLE session = Open();
  ASSERT_EQ(Login(session, Pin()), CKR_OK);
  // The certificates and basic keys stay.
  EXPECT_EQ(p11_->C_DestroyObject(session, FindClass(session, CKO_CERTIFICATE).at(0)), CKR_ACTION_PROHIBITED);
  EXPECT_EQ(p11_->C_DestroyObject(session, FindClass(session, CKO_PRIVATE_KEY).at(0)), CKR_ACTION_PROHIBITED);

  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  ASSERT_EQ(Generate(session, "short-lived", {0x07}, &publicKey, &privateKey), CKR_OK);
  EXPECT_TRUE(Flag(session, privateKey, CKA_DESTROYABLE));
  // A refused destruction must leave the key in place: the same call from the read/write session
  // succeeds right after it.
  EXPECT_EQ(p11_->C_DestroyObject(readOnly, privateKey), CKR_SESSION_READ_ONLY);
  ASSERT_EQ(p11_->C_DestroyObject(session, privateKey), CKR_OK);
  EXPECT_EQ(p11_->C_DestroyObject(session, privateKey), CKR_OBJECT_HANDLE_INVALID);
  // The public half stays, under the same handle, also after a new start.
  Restart();
  session = Open();
  ASSERT_EQ(Login(session, Pin()), CKR_OK);
  // Compares the whole list, so it shows at once that the private half is gone, the public half is
  // there, and its handle is the same after a restart.
  EXPECT_EQ(WithId(session, {0x07}), std::vector<CK_OBJECT_HANDLE>{publicKey});
  ASSERT_EQ(p11_->C_DestroyObject(session, publicKey), CKR_OK);
  Restart();
  session = Open();
  ASSERT_EQ(Login(session, Pin()), CKR_OK);
  EXPECT_TRUE(WithId(session, {0x07}).empty());
  // Back to the provisioned 9: no half of the pair is left, not even under another ID.
  EXPECT_EQ(Find(session, {}).size(), 9u);
}

TEST_F(Pkcs11KeyGenTest, TemplatesTheTokenCannotMeetAreRefused) {
  const CK_SESSION_HANDLE readOnly = Open(CKF_SERIAL_SESSION);
  const CK_SESSION_HANDLE session = Open();
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  // Has to come before the login. The templates are acceptable, so the missing login is the one
  // thing to refuse.
  EXPECT_EQ(Generate(session, "k", {}, &publicKey, &privateKey), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(Login(session, Pin()), CKR_OK);
  struct Case {
    const char* name;
    CK_SESSION_HANDLE session;
    CK_ULONG bits;
    Bytes exponent;
    CK_BBOOL token;
    std::string label;
    CK_RV expected;
  };
  // Each row departs from an acceptable request in a single point, so the expected code can be
  // traced to that point. The label of 33 bytes is one that the token's record does not take.
  const Case cases[] = {
      {"read-only session", readOnly, 1024, {0x01, 0x00, 0x01}, CK_TRUE, "k", CKR_SESSION_READ_ONLY},
      {"2048 bits", session, 2048, {0x01, 0x00, 0x01}, CK_TRUE, "k", CKR_ATTRIBUTE_VALUE_INVALID},
      {"exponent 3", session, 1024, {0x03}, CK_TRUE, "k", CKR_ATTRIBUTE_VALUE_INVALID},
      {"label too long", session, 1024, {0x01, 0x00, 0x01}, CK_TRUE, std::string(33, 'x'),
       CKR_ATTRIBUTE_VALUE_INVALID},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Generate(c.session, c.label, {}, &publicKey, &privateKey, c.bits, c.exponent, c.token), c.expected)
        << c.name;
  }
  // The count is unchanged, so no refused request has left a key or half a pair behind.
  EXPECT_EQ(Find(session, {}).size(), 9u);
}

// ---- session key pairs -------------------------------------------------------------

class Pkcs11SessionPairTest : public Pkcs11KeyGenTest {
 protected:
  // A pair from templates without CKA_TOKEN: session objects, by the
  // standard's default.
  CK_RV GenerateDefault(CK_SESSION_HANDLE session, Bytes id, CK_OBJECT_HANDLE* publicKey,
                        CK_OBJECT_HANDLE* privateKey) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 1024;
    // The public exponent is left out as well, which leaves its choice to the module. The size has
    // to be asked for here, as these tests expect 1024-bit keys.
    CK_ATTRIBUTE publicTemplate[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_ID, id.data(), id.size()}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_ID, id.data(), id.size()}};
    return p11_->C_GenerateKeyPair(session, &mechanism, publicTemplate, 2, privateTemplate, 1, publicKey, privateKey);
  }

  // The token's free RSA key entries, as C_GetTokenInfo counts them.
  CK_ULONG FreeKeys() {
    // Tests compare this count before and after an action, and so see whether a key still takes
    // room on the token even when no object shows it.
    CK_TOKEN_INFO info{};
    EXPECT_EQ(p11_->C_GetTokenInfo(0, &info), CKR_OK);
    return info.ulFreePrivateMemory;
  }

  // A fresh start of the module with the user logged in, as the next
  // application on the token.
  CK_SESSION_HANDLE RestartLoggedIn() {
    // Sessions from before are invalid afterwards, so callers replace their handle with the one
    // returned here.
    Restart();
    const CK_SESSION_HANDLE session = Open();
    EXPECT_EQ(Login(session, Pin()), CKR_OK);
    return session;
  }
};

// Sets pairs made without CKA_TOKEN, with it false and with it true side by side. The restart at
// the end tells them apart by what is left.
TEST_F(Pkcs11SessionPairTest, WithoutCkaTokenAPairIsASessionObjectMadeOnTheToken) {
  CK_SESSION_HANDLE session = Open(CKF_SERIAL_SESSION);
  ASSERT_EQ(Login(session, Pin()), CKR_OK);
  const CK_ULONG before = FreeKeys();
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  // Session objects need no read/write session.
  ASSERT_EQ(GenerateDefault(session, {0x51}, &publicKey, &privateKey), CKR_OK);
  // A session pair still uses room on the token. The test asks only for less room than before, not
  // for a particular number of entries.
  EXPECT_LT(FreeKeys(), before);
  for (CK_OBJECT_HANDLE key : {publicKey, privateKey}) {
    EXPECT_FALSE(Flag(session, key, CKA_TOKEN));
    EXPECT_TRUE(Flag(session, key, CKA_DESTROYABLE));
  }
  ExpectSignsAndVerifies(session, publicKey, privateKey);
  // CKA_TOKEN false says the same; CKA_TOKEN true makes a token pair.
  CK_OBJECT_HANDLE tokenPublic = 0, tokenPrivate = 0, otherPublic = 0, otherPrivate = 0;
  const CK_SESSION_HANDLE readWrite = Open();
  ASSERT_EQ(Generate(readWrite, "session", {0x52}, &otherPublic, &otherPrivate, 1024, {1, 0, 1}, CK_FALSE), CKR_OK);
  EXPECT_FALSE(Flag(session, otherPrivate, CKA_TOKEN));
  ASSERT_EQ(Generate(readWrite, "token", {0x53}, &tokenPublic, &tokenPrivate), CKR_OK);
  EXPECT_TRUE(Flag(session, tokenPrivate, CKA_TOKEN));
  // A session object of a read-only session can be destroyed from it.
  ASSERT_EQ(p11_->C_DestroyObject(session, otherPublic), CKR_OK);

  // The next application sees the token pair only.
  session = RestartLoggedIn();
  EXPECT_TRUE(WithId(session, {0x51}).empty());
  EXPECT_TRUE(WithId(session, {0x52}).empty());
  EXPECT_EQ(WithId(session, {0x53}).size(), 2u);
}

TEST_F(Pkcs11SessionPairTest, SessionPairsEndWithTheirSessionAndWithFinalize) {
  // Stays open for the whole test. Closing the last session would end the login, and then the
  // pair's disappearance could have two causes.
  const CK_SESSION_HANDLE keeper = Open();
  ASSERT_EQ(Login(keeper, Pin()), CKR_OK);
  const CK_ULONG before = FreeKeys();
  const CK_SESSION_HANDLE session = Open();
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0, otherPublic = 0, otherPrivate = 0;
  ASSERT_EQ(GenerateDefault(session, {0x61}, &publicKey, &privateKey), CKR_OK);
  ASSERT_EQ(GenerateDefault(keeper, {0x62}, &otherPublic, &otherPrivate), CKR_OK);
  // Every session of the application sees them.
  EXPECT_EQ(WithId(keeper, {0x61}).size(), 2u);
  ASSERT_EQ(p11_->C_CloseSession(session), CKR_OK);
  EXPECT_TRUE(WithId(keeper, {0x61}).empty());
  EXPECT_EQ(WithId(keeper, {0x62}).size(), 2u);
  // The empty template asks for no attribute at all, so the answer can only be about the handle.
  EXPECT_EQ(p11_->C_GetAttributeValue(keeper, privateKey, nullptr, 0), CKR_OBJECT_HANDLE_INVALID);
  const CK_ULONG oneLeft = FreeKeys();
  // One pair is gone and the other still takes room, so the count is below the start. After the
  // restart it must be back at exactly the first value.
  EXPECT_LT(oneLeft, before);
  // C_Finalize ends the other, and its keys are off the token.
  Restart();
  EXPECT_EQ(FreeKeys(), before);
  EXPECT_GT(FreeKeys(), oneLeft);
}

// A forked child that makes a session pair and ends without C_Finalize:
// `how` 0 exits normally, 1 with _exit (no exit handlers), 2 by SIGKILL.
// Its exit status: 0 when the pair was made.
[[noreturn]] void MakeSessionPairAndEnd(CK_FUNCTION_LIST_PTR p11, int how) {
  // Runs in a process forked from a multi-threaded one and reports through its exit status alone.
  // It never returns, so the child cannot run on into the test runner.
  CK_SESSION_HANDLE session = 0;
  std::string pin = Pin();
  CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  CK_BYTE id = 0x71;
  // The same template serves both halves: an ID to search for, and neither CKA_TOKEN nor a key
  // size.
  CK_ATTRIBUTE idTemplate[] = {{CKA_ID, &id, 1}};
  // The calls depend on one another and run from left to right, and the first failure ends the
  // child with status 1. _exit is used there so that no exit handler adds anything to a failed
  // case.
  if (p11->C_Initialize(nullptr) != CKR_OK ||
      p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK ||
      p11->C_Login(session, CKU_USER, Text(pin), pin.size()) != CKR_OK ||
      p11->C_GenerateKeyPair(session, &mechanism, idTemplate, 1, idTemplate, 1, &publicKey, &privateKey) != CKR_OK) {
    ::_exit(1);
  }
  // The order of these lines picks the ending: std::exit runs the exit-time teardown, SIGKILL
  // leaves no chance for any, and _exit as the remaining way skips the handlers.
  if (how == 0) std::exit(0);
  if (how == 2) ::kill(::getpid(), SIGKILL);
  ::_exit(0);
}

TEST_F(Pkcs11SessionPairTest, APairOfAProcessThatEndedIsReclaimedByTheNext) {
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer does not run threads in a multi-threaded process's child";
  CK_SESSION_HANDLE session = Open();
  ASSERT_EQ(Login(session, Pin()), CKR_OK);
  // Taken once, before the first child. Each round of the loop has to come back to this number, or
  // the next round would start from a token with less room.
  const CK_ULONG before = FreeKeys();
  struct Case {
    const char* name;
    int how;
    bool endedByItself;  // the process's own end destroyed the pair
  };
  const Case cases[] = {
      {"exit without C_Finalize", 0, true},
      {"_exit", 1, false},
      {"SIGKILL", 2, false},
  };
  for (const Case& c : cases) {
    // Empties the buffers before the fork, as the child that leaves through std::exit would write
    // their content again.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) MakeSessionPairAndEnd(p11_, c.how);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child) << c.name;
    // A killed child has no exit status, so here the signal itself is the proof that it came as
    // far as making its pair.
    if (c.how == 2) {
      ASSERT_TRUE(WIFSIGNALED(status)) << c.name;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": the child could not make its pair";
    }
    // Never seen by another process.
    EXPECT_TRUE(WithId(session, {0x71}).empty()) << c.name;
    // Compares two truths: the count is back at once if the ending itself cleaned up, and must
    // still be lower if it did not. A pair cleaned up too early would fail the test as well.
    EXPECT_EQ(FreeKeys() == before, c.endedByItself) << c.name;
    // The next start of the module gives the token its room back.
    session = RestartLoggedIn();
    EXPECT_EQ(FreeKeys(), before) << c.name;
  }
}

TEST_F(Pkcs11SessionPairTest, APairOfThisProcessWhoseSessionCouldNotEndItIsReclaimedAtTheNextLogin) {
  CK_SESSION_HANDLE keeper = Open();
  ASSERT_EQ(Login(keeper, Pin()), CKR_OK);
  const CK_ULONG before = FreeKeys();
  const CK_SESSION_HANDLE session = Open();
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  ASSERT_EQ(GenerateDefault(session, {0x81}, &publicKey, &privateKey), CKR_OK);
  // Logged out, the token destroys no key: the pair outlives its session.
  ASSERT_EQ(p11_->C_Logout(keeper), CKR_OK);
  ASSERT_EQ(p11_->C_CloseSession(session), CKR_OK);
  // The session is closed, yet its keys still take room on the token.
  EXPECT_LT(FreeKeys(), before);
  ASSERT_EQ(Login(keeper, Pin()), CKR_OK);
  // A login is enough to clear them away: the module was not started again in between, unlike in
  // the test before.
  EXPECT_EQ(FreeKeys(), before);
  EXPECT_TRUE(WithId(keeper, {0x81}).empty());
}

// ---- changing attributes -------------------------------------------------------------

class Pkcs11SetAttributeTest : public Pkcs11SessionPairTest {
 protected:
  // Passes a single entry and returns the result unchecked. The value is a copy, which gives the
  // entry its writable storage.
  CK_RV Set(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, Bytes value) {
    CK_ATTRIBUTE entry{type, value.data(), value.size()};
    return p11_->C_SetAttributeValue(session, object, &entry, 1);
  }
};

TEST_F(Pkcs11SetAttributeTest, EachAttributeOfEachKindOfObjectChangesAsTheStandardAllows) {
  const CK_SESSION_HANDLE readWrite = Open();
  const CK_SESSION_HANDLE readOnly = Open(CKF_SERIAL_SESSION);
  ASSERT_EQ(Login(readWrite, Pin()), CKR_OK);
  CK_OBJECT_HANDLE tokenPublic = 0, tokenPrivate = 0, sessionPublic = 0, sessionPrivate = 0;
  // The token pair needs the read/write session; the session pair and the secret key are made from
  // the read-only one, which later rows use to show that session objects may be changed there.
  ASSERT_EQ(Generate(readWrite, "token pair", {0x91}, &tokenPublic, &tokenPrivate), CKR_OK);
  ASSERT_EQ(GenerateDefault(readOnly, {0x92}, &sessionPublic, &sessionPrivate), CKR_OK);
  CK_MECHANISM aes{CKM_AES_KEY_GEN, nullptr, 0};
  CK_OBJECT_HANDLE secret = 0;
  ASSERT_EQ(p11_->C_GenerateKey(readOnly, &aes, nullptr, 0, &secret), CKR_OK);
  const CK_OBJECT_HANDLE certificate = FindClass(readWrite, CKO_CERTIFICATE).at(0);
  const CK_OBJECT_HANDLE basicKey = FindClass(readWrite, CKO_PRIVATE_KEY).at(0);

  // The date has the eight digits of a CK_DATE, year, month and day; the row with seven leaves out
  // the last.
  const Bytes yes{CK_TRUE}, no{CK_FALSE}, label{'n', 'e', 'w'}, date{'2', '0', '3', '0', '0', '1', '0', '1'};
  struct Case {
    const char* name;
    CK_OBJECT_HANDLE object;
    CK_SESSION_HANDLE session;
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
    CK_RV expected;
  };
  // The rows share their objects and run from top to bottom, so a change stays for the rows after
  // it. "Sensitive" shows the direction rule: setting it to true again is accepted, turning it off
  // is not.
  const Case cases[] = {
      {"token private key: label", tokenPrivate, readWrite, CKA_LABEL, label, CKR_OK},
      {"token private key: ID", tokenPrivate, readWrite, CKA_ID, {0x01, 0x02}, CKR_OK},
      {"token private key: subject", tokenPrivate, readWrite, CKA_SUBJECT, {0x30, 0x00}, CKR_OK},
      {"token private key: start date", tokenPrivate, readWrite, CKA_START_DATE, date, CKR_OK},
      {"token private key: end date", tokenPrivate, readWrite, CKA_END_DATE, date, CKR_OK},
      {"token private key: a date of 7 bytes", tokenPrivate, readWrite, CKA_END_DATE, {'2', '0', '3', '0', '0', '1', '0'},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"token private key: sign off", tokenPrivate, readWrite, CKA_SIGN, no, CKR_OK},
      {"token private key: derive", tokenPrivate, readWrite, CKA_DERIVE, no, CKR_OK},
      {"token private key: sensitive stays", tokenPrivate, readWrite, CKA_SENSITIVE, no, CKR_ATTRIBUTE_READ_ONLY},
      {"token private key: sensitive again", tokenPrivate, readWrite, CKA_SENSITIVE, yes, CKR_OK},
      {"token private key: extractable stays off", tokenPrivate, readWrite, CKA_EXTRACTABLE, yes,
       CKR_ATTRIBUTE_READ_ONLY},
      {"token private key: modulus", tokenPrivate, readWrite, CKA_MODULUS, {0x01}, CKR_ATTRIBUTE_READ_ONLY},
      {"token private key: class", tokenPrivate, readWrite, CKA_CLASS, p11::ValueBytes<CK_ULONG>(CKO_DATA),
       CKR_ATTRIBUTE_READ_ONLY},
      {"token private key: CKA_TOKEN", tokenPrivate, readWrite, CKA_TOKEN, no, CKR_ATTRIBUTE_READ_ONLY},
      {"token private key: local", tokenPrivate, readWrite, CKA_LOCAL, no, CKR_ATTRIBUTE_READ_ONLY},
      {"token private key: always sensitive", tokenPrivate, readWrite, CKA_ALWAYS_SENSITIVE, no,
       CKR_ATTRIBUTE_READ_ONLY},
      {"token private key: private exponent", tokenPrivate, readWrite, CKA_PRIVATE_EXPONENT, {0x01},
       CKR_ATTRIBUTE_READ_ONLY},
      {"token private key: an attribute it lacks", tokenPrivate, readWrite, CKA_VALUE_LEN,
       p11::ValueBytes<CK_ULONG>(16), CKR_ATTRIBUTE_TYPE_INVALID},
      {"token private key: a flag of two bytes", tokenPrivate, readWrite, CKA_DECRYPT, {1, 0},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"token private key: label longer than the record takes", tokenPrivate, readWrite, CKA_LABEL,
       Bytes(33, 'x'), CKR_ATTRIBUTE_VALUE_INVALID},
      {"token private key: read-only session", tokenPrivate, readOnly, CKA_LABEL, label, CKR_SESSION_READ_ONLY},
      {"token public key: label", tokenPublic, readWrite, CKA_LABEL, label, CKR_OK},
      {"token public key: verify off", tokenPublic, readWrite, CKA_VERIFY, no, CKR_OK},
      {"token public key: wrap", tokenPublic, readWrite, CKA_WRAP, yes, CKR_OK},
      {"token public key: exponent", tokenPublic, readWrite, CKA_PUBLIC_EXPONENT, {0x03}, CKR_ATTRIBUTE_READ_ONLY},
      {"token public key: trusted", tokenPublic, readWrite, CKA_TRUSTED, yes, CKR_ATTRIBUTE_READ_ONLY},
      {"token public key: read-only session", tokenPublic, readOnly, CKA_ID, {0x09}, CKR_SESSION_READ_ONLY},
      {"session private key: label, read-only session", sessionPrivate, readOnly, CKA_LABEL, label, CKR_OK},
      {"session private key: ID", sessionPrivate, readWrite, CKA_ID, {0x93}, CKR_OK},
      {"session private key: decrypt off", sessionPrivate, readOnly, CKA_DECRYPT, no, CKR_OK},
      {"session private key: sensitive stays", sessionPrivate, readOnly, CKA_SENSITIVE, no, CKR_ATTRIBUTE_READ_ONLY},
      {"session public key: subject", sessionPublic, readOnly, CKA_SUBJECT, {0x30, 0x00}, CKR_OK},
      {"secret key: label", secret, readOnly, CKA_LABEL, label, CKR_OK},
      {"secret key: ID", secret, readOnly, CKA_ID, {0x94}, CKR_OK},
      {"secret key: encrypt off", secret, readOnly, CKA_ENCRYPT, no, CKR_OK},
      {"secret key: sensitive stays", secret, readOnly, CKA_SENSITIVE, no, CKR_ATTRIBUTE_READ_ONLY},
      {"secret key: extractable stays off", secret, readOnly, CKA_EXTRACTABLE, yes, CKR_ATTRIBUTE_READ_ONLY},
      {"secret key: value length", secret, readOnly, CKA_VALUE_LEN, p11::ValueBytes<CK_ULONG>(32),
       CKR_ATTRIBUTE_READ_ONLY},
      {"secret key: value", secret, readOnly, CKA_VALUE, Bytes(16), CKR_ATTRIBUTE_READ_ONLY},
      {"certificate on the token", certificate, readWrite, CKA_LABEL, label, CKR_ACTION_PROHIBITED},
      {"basic key", basicKey, readWrite, CKA_ID, {0x01}, CKR_ACTION_PROHIBITED},
      {"no such object", 0x7FFF0000, readWrite, CKA_LABEL, label, CKR_OBJECT_HANDLE_INVALID},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Set(c.session, c.object, c.type, c.value), c.expected) << c.name;
    if (c.expected == CKR_OK) {
      // An accepted change is read back through the same session, so a call that returned CKR_OK
      // without storing anything would fail here.
      EXPECT_EQ(Attribute(c.session, c.object, c.type), c.value) << c.name;
    }
  }
  // A refused entry changes nothing, not even the entries before it.
  const Bytes kept = Attribute(readWrite, tokenPrivate, CKA_LABEL);
  Bytes other{'o', 't', 'h', 'e', 'r'};
  CK_BBOOL off = CK_FALSE;
  // The acceptable entry stands before the refused one. A module that applied entries one by one
  // would have changed the label by the time it met the second.
  CK_ATTRIBUTE both[] = {{CKA_LABEL, other.data(), other.size()}, {CKA_SENSITIVE, &off, 1}};
  EXPECT_EQ(p11_->C_SetAttributeValue(readWrite, tokenPrivate, both, 2), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(Attribute(readWrite, tokenPrivate, CKA_LABEL), kept);
  // A private key is no object without the login.
  ASSERT_EQ(p11_->C_Logout(readWrite), CKR_OK);
  // The handle itself is denied, so a caller who is logged out is not told whether such a key
  // exists.
  EXPECT_EQ(Set(readWrite, tokenPrivate, CKA_LABEL, label), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(Pkcs11SetAttributeTest, ChangesOfATokenPairAreKeptOnTheTokenPerHalf) {
  CK_SESSION_HANDLE session = Open();
  ASSERT_EQ(Login(session, Pin()), CKR_OK);
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  ASSERT_EQ(Generate(session, "before", {0xB1}, &publicKey, &privateKey), CKR_OK);
  // What NSS does after making a pair: a new ID on each half in turn.
  const Bytes id(20, 0xC4);
  ASSERT_EQ(Set(session, privateKey, CKA_ID, id), CKR_OK);
  ASSERT_EQ(Set(session, publicKey, CKA_ID, id), CKR_OK);
  ASSERT_EQ(Set(session, privateKey, CKA_LABEL, {'m', 'i', 'n', 'e'}), CKR_OK);
  ASSERT_EQ(Set(session, privateKey, CKA_SIGN, {CK_FALSE}), CKR_OK);
  ASSERT_EQ(Set(session, publicKey, CKA_SUBJECT, {0x30, 0x03, 0x31, 0x01, 0x00}), CKR_OK);
  ASSERT_EQ(Set(session, publicKey, CKA_START_DATE, {'2', '0', '2', '5', '0', '6', '3', '0'}), CKR_OK);

  session = RestartLoggedIn();
  // The list comes in the order of the search, public half first, and with the handles from before
  // the restart.
  EXPECT_EQ(WithId(session, id), (std::vector<CK_OBJECT_HANDLE>{publicKey, privateKey}));
  EXPECT_TRUE(WithId(session, {0xB1}).empty());
  EXPECT_EQ(Attribute(session, privateKey, CKA_LABEL), (Bytes{'m', 'i', 'n', 'e'}));
  // The label was changed on the private half alone. The public half keeping "before" shows that
  // the two are stored apart, and the subject below shows the same the other way round.
  EXPECT_EQ(Attribute(session, publicKey, CKA_LABEL), (Bytes{'b', 'e', 'f', 'o', 'r', 'e'}));
  EXPECT_EQ(Attribute(session, publicKey, CKA_SUBJECT), (Bytes{0x30, 0x03, 0x31, 0x01, 0x00}));
  EXPECT_TRUE(Attribute(session, privateKey, CKA_SUBJECT).empty());
  EXPECT_EQ(Attribute(session, publicKey, CKA_START_DATE), (Bytes{'2', '0', '2', '5', '0', '6', '3', '0'}));
  // A key whose CKA_SIGN is off does not sign.
  EXPECT_FALSE(Flag(session, privateKey, CKA_SIGN));
  CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
  // The setting still has its effect after a restart, so it is more than a value that can be read
  // back.
  EXPECT_EQ(p11_->C_SignInit(session, &mechanism, privateKey), CKR_KEY_FUNCTION_NOT_PERMITTED);
  // The same label on the other half is kept once.
  ASSERT_EQ(Set(session, publicKey, CKA_LABEL, {'m', 'i', 'n', 'e'}), CKR_OK);
  session = RestartLoggedIn();
  Bytes label{'m', 'i', 'n', 'e'};
  EXPECT_EQ(Find(session, {{CKA_LABEL, label.data(), label.size()}}).size(), 2u);
  // Changes take room in the record: one that does not fit is refused
  // and leaves the value before it.
  CK_RV rv = CKR_OK;
  CK_OBJECT_HANDLE lastPublic = publicKey;
  Bytes kept;
  // Adds pairs until the record is full, at most four. The subjects of 250 and 249 bytes have
  // different lengths, so one stored copy cannot serve both halves, and each pair that is accepted
  // takes about half a kilobyte for them.
  for (std::uint8_t i = 0; i < 4 && rv == CKR_OK; ++i) {
    CK_OBJECT_HANDLE morePublic = 0, morePrivate = 0;
    ASSERT_EQ(Generate(session, "filler", {0xF0, i}, &morePublic, &morePrivate), CKR_OK);
    kept = Attribute(session, morePublic, CKA_SUBJECT);
    lastPublic = morePublic;
    rv = Set(session, morePublic, CKA_SUBJECT, Bytes(250, i));
    if (rv == CKR_OK) rv = Set(session, morePrivate, CKA_SUBJECT, Bytes(249, i));
  }
  // Had four pairs fitted, `rv` would still be CKR_OK, so this also shows that the loop ended
  // because of the refusal and not because of its limit.
  EXPECT_EQ(rv, CKR_DEVICE_MEMORY);
  session = RestartLoggedIn();
  EXPECT_NE(Attribute(session, lastPublic, CKA_SUBJECT).size(), 0u);
}

// ---- working keys and block ciphers ---------------------------------------------------

class Pkcs11CipherTest : public Pkcs11Test {
 protected:
  // A read-only session is enough, as the keys these tests make are session objects unless they
  // ask for something else.
  void SetUp() override {
    Pkcs11Test::SetUp();
    if (HasFatalFailure()) return;
    session_ = Open(CKF_SERIAL_SESSION);
    ASSERT_EQ(Login(session_, Pin()), CKR_OK);
  }

  // Says CKA_TOKEN false outright, so the key belongs to session_. No length is given; the key
  // type decides it.
  CK_OBJECT_HANDLE Generate(CK_MECHANISM_TYPE type) {
    CK_MECHANISM mechanism{type, nullptr, 0};
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE entries[] = {{CKA_TOKEN, &no, sizeof no}};
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    EXPECT_EQ(p11_->C_GenerateKey(session_, &mechanism, entries, 1, &key), CKR_OK);
    return key;
  }

  // Asks for the length first, which leaves the operation open for the call that encrypts. The
  // final resize uses the length written by that second call, the one that counts.
  Bytes Encrypt(CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, const Bytes& in) {
    EXPECT_EQ(p11_->C_EncryptInit(session_, &mechanism, key), CKR_OK);
    CK_ULONG length = 0;
    EXPECT_EQ(p11_->C_Encrypt(session_, const_cast<std::uint8_t*>(in.data()), in.size(), nullptr, &length), CKR_OK);
    Bytes out(length);
    EXPECT_EQ(p11_->C_Encrypt(session_, const_cast<std::uint8_t*>(in.data()), in.size(), out.data(), &length),
              CKR_OK);
    out.resize(length);
    return out;
  }

  CK_RV Decrypt(CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, const Bytes& in, Bytes& out) {
    EXPECT_EQ(p11_->C_DecryptInit(session_, &mechanism, key), CKR_OK);
    // A plaintext is never longer than its ciphertext in these modes, so the input's size is room
    // enough.
    out.assign(in.size(), 0);
    CK_ULONG length = out.size();
    const CK_RV rv = p11_->C_Decrypt(session_, const_cast<std::uint8_t*>(in.data()), in.size(), out.data(), &length);
    out.resize(rv == CKR_OK ? length : 0);
    return rv;
  }

  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
};

TEST_F(Pkcs11CipherTest, EveryModeRoundTripsAndCbcIsTheStandardsWithAnyIv) {
  // `ecb` is the plain block mode for the same key, used to check `mode` independently. `pad` says
  // whether the ciphertext gains a padding block and whether an uneven length may be used.
  struct Case {
    const char* name;
    CK_MECHANISM_TYPE keyGen, ecb, mode;
    std::size_t block;
    bool pad;
  };
  const Case cases[] = {
      {"AES ECB", CKM_AES_KEY_GEN, CKM_AES_ECB, CKM_AES_ECB, 16, false},
      {"AES CBC", CKM_AES_KEY_GEN, CKM_AES_ECB, CKM_AES_CBC, 16, false},
      {"AES CBC_PAD", CKM_AES_KEY_GEN, CKM_AES_ECB, CKM_AES_CBC_PAD, 16, true},
      {"DES3 ECB", CKM_DES3_KEY_GEN, CKM_DES3_ECB, CKM_DES3_ECB, 8, false},
      {"DES3 CBC", CKM_DES3_KEY_GEN, CKM_DES3_ECB, CKM_DES3_CBC, 8, false},
      {"DES3 CBC_PAD, two-key", CKM_DES2_KEY_GEN, CKM_DES3_ECB, CKM_DES3_CBC_PAD, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CK_OBJECT_HANDLE key = Generate(c.keyGen);
    Bytes iv(c.block);
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(0xC0 + i);
    // The ECB rows name the same mechanism twice, which marks them as having no IV.
    const bool cbc = c.mode != c.ecb;
    CK_MECHANISM mode{c.mode, cbc ? iv.data() : nullptr, cbc ? iv.size() : 0};
    CK_MECHANISM ecb{c.ecb, nullptr, 0};
    // Three blocks, and 5 bytes more where padding fills the rest: 53 bytes become 64 with AES,
    // and 29 become 32 with DES3.
    Bytes plaintext(3 * c.block + (c.pad ? 5 : 0));
    for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<std::uint8_t>(i * 13 + 1);

    const Bytes ciphertext = Encrypt(mode, key, plaintext);
    ASSERT_EQ(ciphertext.size(), c.pad ? 4 * c.block : plaintext.size());
    Bytes back;
    ASSERT_EQ(Decrypt(mode, key, ciphertext, back), CKR_OK);
    EXPECT_EQ(back, plaintext);

    // C_i = E(P_i xor C_{i-1}), C_0 the IV: checked block by block with ECB.
    Bytes previous = cbc ? iv : Bytes(c.block, 0);
    // Covers the whole blocks of plaintext only. The last block of a padded ciphertext holds
    // padding as well and is checked by the round trip.
    for (std::size_t at = 0; at + c.block <= plaintext.size(); at += c.block) {
      Bytes input(plaintext.begin() + at, plaintext.begin() + at + c.block);
      if (cbc) {
        for (std::size_t i = 0; i < c.block; ++i) input[i] ^= previous[i];
      }
      const Bytes expected(ciphertext.begin() + at, ciphertext.begin() + at + c.block);
      EXPECT_EQ(Encrypt(ecb, key, input), expected) << "block at " << at;
      previous = expected;
    }

    // In uneven parts the result is the same.
    ASSERT_EQ(p11_->C_EncryptInit(session_, &mode, key), CKR_OK);
    // One block more than the result needs, so no call can fail for lack of room while data is
    // held back inside the module.
    Bytes parts(ciphertext.size() + c.block);
    CK_ULONG done = 0;
    for (std::size_t at = 0; at < plaintext.size();) {
      // Seven bytes are less than either block size, so blocks are completed across calls: with
      // 16-byte blocks the third part, at 21 bytes, is the first to complete one. The outputs vary
      // in length, hence the running total in `done`.
      const std::size_t piece = std::min<std::size_t>(7, plaintext.size() - at);
      CK_ULONG length = parts.size() - done;
      ASSERT_EQ(p11_->C_EncryptUpdate(session_, plaintext.data() + at, piece, parts.data() + done, &length), CKR_OK);
      done += length;
      at += piece;
    }
    // What C_EncryptFinal returns, the padded block or nothing, is appended after the bytes
    // already written.
    CK_ULONG length = parts.size() - done;
    ASSERT_EQ(p11_->C_EncryptFinal(session_, parts.data() + done, &length), CKR_OK);
    parts.resize(done + length);
    EXPECT_EQ(parts, ciphertext);
  }
}

// The token has one stream each way per channel, which every session of
// the module shares: operations whose parts interleave, in one direction
// or both, each give what they give alone.
TEST_F(Pkcs11CipherTest, InterleavedPartsOfSeveralOperationsEachGiveTheirOwnResult) {
  const CK_OBJECT_HANDLE key = Generate(CKM_AES_KEY_GEN);
  const CK_SESSION_HANDLE other = Open(CKF_SERIAL_SESSION);
  Bytes ivA(16, 0xA5), ivB(16, 0x3C);
  CK_MECHANISM cbcA{CKM_AES_CBC, ivA.data(), ivA.size()};
  CK_MECHANISM cbcB{CKM_AES_CBC, ivB.data(), ivB.size()};
  // 2032 is 127 blocks of 16 bytes, so no part leaves a remainder, and each update can be expected
  // to return as much as it was given.
  constexpr std::size_t kPart = 2032, kParts = 3;
  Bytes plainA(kPart * kParts), plainB(kPart * kParts);
  for (std::size_t i = 0; i < plainA.size(); ++i) {
    plainA[i] = static_cast<std::uint8_t>(i * 7 + 3);
    plainB[i] = static_cast<std::uint8_t>(i * 11 + 5);
  }
  // Encrypted in one call before any interleaving, to serve as the reference for the encryptions
  // and as the input for the decryptions.
  const Bytes cipherA = Encrypt(cbcA, key, plainA);
  const Bytes cipherB = Encrypt(cbcB, key, plainB);
  // If the two were equal, a mix-up between the streams could go unnoticed.
  ASSERT_NE(cipherA, cipherB);

  struct Stream {
    CK_SESSION_HANDLE session;
    bool encrypt;
    const Bytes* in;
    const Bytes* expected;
    Bytes out;
  };
  // Each session holds one encryption and one decryption at the same time, and the two in the same
  // direction belong to different sessions and different IVs. Continuing with another operation's
  // state would give a wrong first block in that part.
  Stream streams[] = {{session_, true, &plainA, &cipherA, {}},
                      {other, true, &plainB, &cipherB, {}},
                      {other, false, &cipherA, &plainA, {}},
                      {session_, false, &cipherB, &plainB, {}}};
  for (Stream& st : streams) {
    // The IV goes with the data set, so stream A keeps its IV in both directions and so does
    // stream B.
    CK_MECHANISM& m = st.in == &plainA || st.in == &cipherA ? cbcA : cbcB;
    ASSERT_EQ(st.encrypt ? p11_->C_EncryptInit(st.session, &m, key) : p11_->C_DecryptInit(st.session, &m, key),
              CKR_OK);
    st.out.assign(st.in->size(), 0);
  }
  // Part k of every operation, then part k + 1: each part finds the
  // channel's stream in its direction last used by the other operation.
  for (std::size_t k = 0; k < kParts; ++k) {
    for (Stream& st : streams) {
      std::uint8_t* in = const_cast<std::uint8_t*>(st.in->data()) + k * kPart;
      CK_ULONG length = kPart;
      const CK_RV rv = st.encrypt ? p11_->C_EncryptUpdate(st.session, in, kPart, st.out.data() + k * kPart, &length)
                                  : p11_->C_DecryptUpdate(st.session, in, kPart, st.out.data() + k * kPart, &length);
      ASSERT_EQ(rv, CKR_OK);
      // Nothing is held back without padding, which is why the output position can be worked out
      // from k alone.
      ASSERT_EQ(length, kPart);
    }
  }
  for (Stream& st : streams) {
    std::uint8_t last[16];
    CK_ULONG length = sizeof last;
    EXPECT_EQ(st.encrypt ? p11_->C_EncryptFinal(st.session, last, &length)
                         : p11_->C_DecryptFinal(st.session, last, &length),
              CKR_OK);
    // The data ended on a block boundary, so the final call has nothing left to deliver.
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(st.out, *st.expected);
  }

  // Each operation alone, part after part on the stream it keeps; a
  // decryption in place, as the standard allows.
  ASSERT_EQ(p11_->C_EncryptInit(session_, &cbcA, key), CKR_OK);
  Bytes out(plainA.size());
  for (std::size_t k = 0; k < kParts; ++k) {
    CK_ULONG length = kPart;
    ASSERT_EQ(p11_->C_EncryptUpdate(session_, plainA.data() + k * kPart, kPart, out.data() + k * kPart, &length),
              CKR_OK);
  }
  EXPECT_EQ(out, cipherA);
  ASSERT_EQ(p11_->C_DecryptInit(other, &cbcA, key), CKR_OK);
  for (std::size_t k = 0; k < kParts; ++k) {
    CK_ULONG length = kPart;
    // Input and output are the same address: the bytes of `out` turn from cipherA into plainA part
    // by part.
    ASSERT_EQ(p11_->C_DecryptUpdate(other, out.data() + k * kPart, kPart, out.data() + k * kPart, &length), CKR_OK);
  }
  EXPECT_EQ(out, plainA);
}

TEST_F(Pkcs11CipherTest, PaddingAndLengthsAreChecked) {
  const CK_OBJECT_HANDLE key = Generate(CKM_AES_KEY_GEN);
  // A block whose decryption ends in 00 is no CBC_PAD ciphertext.
  Bytes zeroEnded(16, 0x21);
  zeroEnded[15] = 0x00;
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  // CBC decryption of a first block is D(C) xor IV. With the zero IV below that is just D(C), so
  // the ECB encryption of the wanted block yields a ciphertext that decrypts to exactly these
  // bytes.
  const Bytes ciphertext = Encrypt(ecb, key, zeroEnded);
  Bytes iv(16, 0), out;
  CK_MECHANISM padded{CKM_AES_CBC_PAD, iv.data(), iv.size()};
  EXPECT_EQ(Decrypt(padded, key, ciphertext, out), CKR_ENCRYPTED_DATA_INVALID);
  // 20 bytes are no whole number of 16-byte blocks, so the length is refused before padding is a
  // question.
  EXPECT_EQ(Decrypt(padded, key, Bytes(20), out), CKR_ENCRYPTED_DATA_LEN_RANGE);

  Bytes partial(20, 0x01);
  ASSERT_EQ(p11_->C_EncryptInit(session_, &ecb, key), CKR_OK);
  Bytes result(32);
  CK_ULONG length = result.size();
  // ECB without padding has no way to fill up the last 4 of these 20 bytes.
  EXPECT_EQ(p11_->C_Encrypt(session_, partial.data(), partial.size(), result.data(), &length), CKR_DATA_LEN_RANGE);
  CK_MECHANISM noIv{CKM_AES_CBC, nullptr, 0};
  // CBC needs its IV, and the lack of one is already noticed at the start of the operation.
  EXPECT_EQ(p11_->C_EncryptInit(session_, &noIv, key), CKR_MECHANISM_PARAM_INVALID);
}

TEST_F(Pkcs11CipherTest, WorkingKeysAreSensitiveSessionObjectsOfTheirSession) {
  const CK_OBJECT_HANDLE key = Generate(CKM_AES_KEY_GEN);
  EXPECT_FALSE(Flag(session_, key, CKA_TOKEN));
  EXPECT_TRUE(Flag(session_, key, CKA_SENSITIVE));
  EXPECT_FALSE(Flag(session_, key, CKA_EXTRACTABLE));
  // 16 bytes, an AES-128 key, although no length was asked for.
  EXPECT_EQ(Attribute(session_, key, CKA_VALUE_LEN), p11::ValueBytes<CK_ULONG>(16));
  Bytes value(16);
  CK_ATTRIBUTE entry{CKA_VALUE, value.data(), value.size()};
  // The buffer is large enough, so the refusal is due to the attribute and not to the room.
  EXPECT_EQ(p11_->C_GetAttributeValue(session_, key, &entry, 1), CKR_ATTRIBUTE_SENSITIVE);

  // The key goes with its session.
  const CK_SESSION_HANDLE second = Open(CKF_SERIAL_SESSION);
  // The other session can use the handle as long as the maker is open. That makes the refusal
  // below a result of the close and not of the session asking.
  EXPECT_EQ(Attribute(second, key, CKA_VALUE_LEN).size(), sizeof(CK_ULONG));
  ASSERT_EQ(p11_->C_CloseSession(session_), CKR_OK);
  CK_ATTRIBUTE length{CKA_VALUE_LEN, nullptr, 0};
  EXPECT_EQ(p11_->C_GetAttributeValue(second, key, &length, 1), CKR_OBJECT_HANDLE_INVALID);
}

// A working key asked for as a token object is the application's: a
// read/write session makes it, every session sees it after its maker has
// closed, and it leaves the token (a free key entry again) with C_Finalize.
TEST_F(Pkcs11CipherTest, WorkingKeysAsTokenObjectsLastUntilFinalize) {
  CK_TOKEN_INFO info{};
  ASSERT_EQ(p11_->C_GetTokenInfo(0, &info), CKR_OK);
  // The number of free working key entries, as this field carries counts and not bytes.
  const CK_ULONG freeEntries = info.ulFreePublicMemory;
  CK_MECHANISM mechanism{CKM_AES_KEY_GEN, nullptr, 0};
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE token[] = {{CKA_TOKEN, &yes, sizeof yes}};
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  // session_ is read-only, which rules out making token objects even with the login in place.
  EXPECT_EQ(p11_->C_GenerateKey(session_, &mechanism, token, 1, &key), CKR_SESSION_READ_ONLY);

  const CK_SESSION_HANDLE maker = Open();
  ASSERT_EQ(p11_->C_GenerateKey(maker, &mechanism, token, 1, &key), CKR_OK);
  EXPECT_TRUE(Flag(maker, key, CKA_TOKEN));
  ASSERT_EQ(p11_->C_GetTokenInfo(0, &info), CKR_OK);
  // One key takes exactly one entry.
  EXPECT_EQ(info.ulFreePublicMemory, freeEntries - 1);
  ASSERT_EQ(p11_->C_CloseSession(maker), CKR_OK);
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  EXPECT_EQ(Find(session_, {{CKA_CLASS, &secret, sizeof secret}}), std::vector<CK_OBJECT_HANDLE>{key});
  // Goes further than closing the maker: no session is left and the login ends, yet the key must
  // be found again after the next login, under the same handle.
  ASSERT_EQ(p11_->C_CloseAllSessions(0), CKR_OK);
  session_ = Open(CKF_SERIAL_SESSION);
  ASSERT_EQ(Login(session_, Pin()), CKR_OK);
  EXPECT_EQ(Find(session_, {{CKA_CLASS, &secret, sizeof secret}}), std::vector<CK_OBJECT_HANDLE>{key});

  ASSERT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  ASSERT_EQ(p11_->C_Initialize(&args), CKR_OK);
  ASSERT_EQ(p11_->C_GetTokenInfo(0, &info), CKR_OK);
  // Asked without a session or a login in the new start, as the token info needs neither.
  EXPECT_EQ(info.ulFreePublicMemory, freeEntries) << "the key was not destroyed on the token";
}

TEST_F(Pkcs11Test, SessionsOfManyThreadsSignAndDigestAtOnce) {
  const CK_SESSION_HANDLE first = Open();
  ASSERT_EQ(Login(first, Pin()), CKR_OK);
  const CK_OBJECT_HANDLE key = FindClass(first, CKO_PRIVATE_KEY).at(0);
  // The first private and the first public key are used as a pair; the verifications below would
  // fail if they were not one.
  const CK_OBJECT_HANDLE publicKey = FindClass(first, CKO_PUBLIC_KEY).at(0);
  constexpr int kThreads = 4, kRounds = 8;
  // One counter per thread, so no two threads write the same element and no lock is needed. The
  // threads count instead of asserting, because an ASSERT could leave only the lambda.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value, as the loop changes it while the threads run. The rest is shared
    // by reference and outlives the joins below.
    threads.emplace_back([&, t] {
      CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
      if (p11_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) {
        ++failures[t];
        return;
      }
      for (int round = 0; round < kRounds; ++round) {
        // The fill byte t * 16 + round differs for each thread and round, from 0 to 55. A
        // signature delivered to the wrong thread would therefore fail its verification.
        Bytes data(64, static_cast<std::uint8_t>(t * 16 + round)), signature(128);
        CK_ULONG length = signature.size();
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        // The comparison adds 1 for a failure and 0 otherwise. The loop goes on after a failure,
        // so the total can exceed one.
        failures[t] += p11_->C_SignInit(session, &mechanism, key) != CKR_OK;
        failures[t] += p11_->C_Sign(session, data.data(), data.size(), signature.data(), &length) != CKR_OK;
        failures[t] += p11_->C_VerifyInit(session, &mechanism, publicKey) != CKR_OK;
        failures[t] += p11_->C_Verify(session, data.data(), data.size(), signature.data(), length) != CKR_OK;
      }
      failures[t] += p11_->C_CloseSession(session) != CKR_OK;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  // The login of the first session held throughout.
  EXPECT_EQ(State(first), CKS_RW_USER_FUNCTIONS);
}

// ---- removal and slot events -----------------------------------------------------

using Pkcs11WatcherTest = sm::test::Pkcs11Watchers<Pkcs11Test>;
// Runs each of the tests below once for every watcher in kPkcs11Watchers, since removal has to
// look the same to an application whichever one notices it.
INSTANTIATE_TEST_SUITE_P(Watchers, Pkcs11WatcherTest, sm::test::kPkcs11Watchers, sm::test::Pkcs11WatcherName);

TEST_P(Pkcs11WatcherTest, RemovalClosesTheSessionsAndIsASlotEvent) {
  const CK_SESSION_HANDLE session = Open();
  ASSERT_EQ(Login(session, Pin()), CKR_OK);
  CK_SLOT_ID slot = 99;
  // The token was present when the module started, so its presence is no event. This also shows
  // that nothing is pending that the waiter below could mistake for the removal.
  EXPECT_EQ(p11_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);

  CK_RV waited = CKR_GENERAL_ERROR;
  // Without CKF_DONT_BLOCK the call waits, so it needs a thread of its own while the test removes
  // the token. `waited` and `slot` may be read only after the join.
  std::thread waiter([&] { waited = p11_->C_WaitForSlotEvent(0, &slot, nullptr); });
  ASSERT_EQ(token_->Control("remove"), 0);
  waiter.join();
  EXPECT_EQ(waited, CKR_OK);
  EXPECT_EQ(slot, 0u);

  CK_SESSION_INFO info{};
  // Waiting for the event first makes this answer certain: the sessions are closed by the time the
  // event has been delivered.
  EXPECT_EQ(p11_->C_GetSessionInfo(session, &info), CKR_SESSION_HANDLE_INVALID);
  CK_SLOT_INFO slotInfo{};
  ASSERT_EQ(p11_->C_GetSlotInfo(0, &slotInfo), CKR_OK);
  EXPECT_EQ(slotInfo.flags & CKF_TOKEN_PRESENT, 0u);
  CK_TOKEN_INFO tokenInfo{};
  EXPECT_EQ(p11_->C_GetTokenInfo(0, &tokenInfo), CKR_TOKEN_NOT_PRESENT);
  CK_SESSION_HANDLE again = CK_INVALID_HANDLE;
  EXPECT_EQ(p11_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &again), CKR_TOKEN_NOT_PRESENT);
  // Starts from a value that is neither 0 nor 1, so the zero below must have been written by the
  // call.
  CK_ULONG count = 5;
  ASSERT_EQ(p11_->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 0u);
  // The waiter has taken the one event, so the removal is not reported a second time.
  EXPECT_EQ(p11_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);

  // Insertion is an event too, and the token comes back logged out. The
  // watcher sees the socket come back; the soft token may still refuse
  // that first open (it binds the socket just before it marks the token
  // present), and then the next call that asks for the token finds it and
  // raises the event.
  std::thread inserted([&] { waited = p11_->C_WaitForSlotEvent(0, &slot, nullptr); });
  ASSERT_EQ(token_->Control("insert"), 0);
  ASSERT_EQ(p11_->C_GetSlotInfo(0, &slotInfo), CKR_OK);
  EXPECT_EQ(slotInfo.flags & CKF_TOKEN_PRESENT, CKF_TOKEN_PRESENT);
  inserted.join();
  EXPECT_EQ(waited, CKR_OK);
  // The login from before the removal must not carry over to the token that has come back.
  EXPECT_EQ(State(Open()), CKS_RW_PUBLIC_SESSION);
}

TEST_P(Pkcs11WatcherTest, AnOperationCutByRemovalReportsTheDeviceRemoved) {
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  CK_MECHANISM mechanism{};
  ASSERT_NO_FATAL_FAILURE(StartSigning(&session, &key, &mechanism));
  // No wait for an event here, in contrast to the test above: the signature meets the removal at
  // whatever point the watcher has reached.
  ASSERT_EQ(token_->Control("remove"), 0);
  Bytes data(8), signature(128);
  CK_ULONG length = signature.size();
  // Before the watcher has closed the session the token's absence shows as
  // CKR_DEVICE_REMOVED; after it, the session is gone.
  const CK_RV rv = p11_->C_Sign(session, data.data(), data.size(), signature.data(), &length);
  EXPECT_TRUE(rv == CKR_DEVICE_REMOVED || rv == CKR_SESSION_HANDLE_INVALID) << rv;
}

TEST_P(Pkcs11WatcherTest, FinalizeReleasesThreadsWaitingForASlotEvent) {
  // Preset to CKR_OK, which is not the expected answer, so a thread that never stored its result
  // would be noticed.
  CK_RV results[3] = {CKR_OK, CKR_OK, CKR_OK};
  std::vector<std::thread> waiters;
  for (CK_RV& rv : results) {
    // The reference stands for one element of `results`, so each thread writes to its own.
    waiters.emplace_back([&] {
      CK_SLOT_ID slot = 0;
      rv = p11_->C_WaitForSlotEvent(0, &slot, nullptr);
    });
  }
  // The test does not wait for the threads to block. One already waiting is released by this call,
  // and one that arrives later finds the module finalised, so both get the same answer.
  ASSERT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
  // TearDown must not finalise again what the test has finalised itself.
  initialized_ = false;
  for (std::thread& t : waiters) t.join();
  for (CK_RV rv : results) EXPECT_EQ(rv, CKR_CRYPTOKI_NOT_INITIALIZED);
}

}  // namespace
