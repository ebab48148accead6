/*
 * Drives SoftHSM2 through its PKCS#11 function table as an in-process crypto baseline. The
 * constructor does the whole set-up in a fixed order: configuration, library, token, session,
 * login, keys. The operations then share that one session and its keys, and report trouble by
 * returning false with the reason in error_. Encryption is a sequence of EncryptInit, any number
 * of EncryptUpdate calls and EncryptEnd, while the RSA calls are complete in themselves. Without
 * the PKCS#11 header, stubs that return false take their place.
 */
#include "softhsm.h"

#if SECMODULE_BENCH_HAVE_PKCS11
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace sm::bench {
namespace {

// The constructor creates the token itself, so the PINs need only agree between its own calls, and
// the label is how it recognises that token afterwards.
constexpr const char* kSoPin = "bench-so-pin";
constexpr const char* kUserPin = "bench-user-pin";
constexpr const char* kLabel = "secmodule-bench";

CK_FUNCTION_LIST* F(void* p) { return static_cast<CK_FUNCTION_LIST*>(p); }

// PKCS#11 declares its string parameters non-const, even those it only reads.
CK_UTF8CHAR* Utf8(const char* s) { return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(s)); }

}  // namespace

// Returns false so that callers can write `rv == CKR_OK || Fail(...)`. A code of 160 from the
// login step reads "softhsm2: login failed (0xa0)".
bool SoftHsm::Fail(const std::string& what, unsigned long rv) {
  char code[32];
  std::snprintf(code, sizeof code, "0x%lx", rv);
  error_ = "softhsm2: " + what + " failed (" + code + ")";
  return false;
}

// Each failing step records error_ and returns early with ok_ not set. The object still counts as
// constructed, so the destructor runs and releases whatever had been acquired by then.
SoftHsm::SoftHsm(const std::filesystem::path& module, const std::filesystem::path& root) {
  const std::filesystem::path tokens = root / "tokens";
  std::filesystem::create_directories(tokens);
  const std::filesystem::path conf = root / "softhsm2.conf";
  {
    // The inner scope closes the file, which flushes it to disk before the library reads it.
    std::ofstream out(conf);
    out << "directories.tokendir = " << tokens.string() << "\nobjectstore.backend = file\nlog.level = ERROR\n";
  }
  // Has to precede C_Initialize, where SoftHSM reads its configuration; otherwise it would work on
  // the user's own token directory.
  setenv("SOFTHSM2_CONF", conf.c_str(), 1);

  // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a measurement, and
  // RTLD_LOCAL keeps the module's symbols from serving other libraries.
  library_ = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    error_ = "softhsm2: cannot load " + module.string();
    return;
  }
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library_, "C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  if (getList == nullptr || getList(&f) != CKR_OK) {
    error_ = "softhsm2: no C_GetFunctionList";
    return;
  }
  functions_ = f;
  CK_RV rv = f->C_Initialize(nullptr);
  if (rv != CKR_OK) {
    Fail("C_Initialize", rv);
    return;
  }
  // From here on the destructor owes the library a C_Finalize.
  initialized_ = true;

  CK_ULONG count = 0;
  // A null list asks for the count alone. CK_FALSE includes slots without a token, which a fresh
  // token directory needs.
  if ((rv = f->C_GetSlotList(CK_FALSE, nullptr, &count)) != CKR_OK || count == 0) {
    Fail("C_GetSlotList", rv);
    return;
  }
  std::vector<CK_SLOT_ID> slots(count);
  f->C_GetSlotList(CK_FALSE, slots.data(), &count);
  CK_UTF8CHAR label[32];
  // PKCS#11 labels are 32 bytes padded with blanks and have no terminating zero: the 15 characters
  // of kLabel are followed by 17 blanks. The same buffer serves the comparison below.
  std::memset(label, ' ', sizeof label);
  std::memcpy(label, kLabel, std::strlen(kLabel));
  if ((rv = f->C_InitToken(slots[0], Utf8(kSoPin), std::strlen(kSoPin), label)) != CKR_OK) {
    Fail("C_InitToken", rv);
    return;
  }
  // SoftHSM moves an initialised token to a slot of its own: find it again.
  count = 0;
  f->C_GetSlotList(CK_TRUE, nullptr, &count);
  slots.assign(count, 0);
  f->C_GetSlotList(CK_TRUE, slots.data(), &count);
  CK_SLOT_ID slot = 0;
  bool found = false;
  for (CK_SLOT_ID s : slots) {
    CK_TOKEN_INFO info{};
    if (f->C_GetTokenInfo(s, &info) == CKR_OK && std::memcmp(info.label, label, sizeof label) == 0 &&
        (info.flags & CKF_TOKEN_INITIALIZED) != 0) {
      slot = s;
      found = true;
    }
  }
  if (!found) {
    error_ = "softhsm2: the initialised token is not listed";
    return;
  }
  // Setting the user PIN requires a read-write session, and PKCS#11 demands the serial flag on
  // every session.
  if ((rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_)) != CKR_OK) {
    Fail("C_OpenSession", rv);
    return;
  }
  // A new token has no user PIN. The security officer sets it and must log out before the user can
  // log in, since a token has one login state at a time. The chain stops at the first failure,
  // with rv holding that call's code.
  if ((rv = f->C_Login(session_, CKU_SO, Utf8(kSoPin), std::strlen(kSoPin))) != CKR_OK ||
      (rv = f->C_InitPIN(session_, Utf8(kUserPin), std::strlen(kUserPin))) != CKR_OK ||
      (rv = f->C_Logout(session_)) != CKR_OK ||
      (rv = f->C_Login(session_, CKU_USER, Utf8(kUserPin), std::strlen(kUserPin))) != CKR_OK) {
    Fail("login", rv);
    return;
  }

  CK_BBOOL yes = CK_TRUE;
  CK_ULONG aesLength = 16;
  CK_MECHANISM aesGen{CKM_AES_KEY_GEN, nullptr, 0};
  // No CKA_TOKEN is given, so these keys are session objects: they vanish with the session, which
  // therefore stays open for the object's lifetime. The count passed with each template must match
  // its entries.
  CK_ATTRIBUTE aesTemplate[] = {{CKA_VALUE_LEN, &aesLength, sizeof aesLength},
                                {CKA_ENCRYPT, &yes, sizeof yes},
                                {CKA_DECRYPT, &yes, sizeof yes}};
  if ((rv = f->C_GenerateKey(session_, &aesGen, aesTemplate, 3, &aesKey_)) != CKR_OK) {
    Fail("C_GenerateKey", rv);
    return;
  }
  // 1024 bits fix the 128-byte input and output of RsaPrivate and RsaPublic.
  CK_ULONG bits = 1024;
  // 65537, most significant byte first.
  CK_BYTE exponent[] = {0x01, 0x00, 0x01};
  CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ATTRIBUTE publicTemplate[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                                   {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                   {CKA_ENCRYPT, &yes, sizeof yes},
                                   {CKA_VERIFY, &yes, sizeof yes}};
  CK_ATTRIBUTE privateTemplate[] = {{CKA_SIGN, &yes, sizeof yes}, {CKA_DECRYPT, &yes, sizeof yes}};
  if ((rv = f->C_GenerateKeyPair(session_, &rsaGen, publicTemplate, 4, privateTemplate, 2, &publicKey_,
                                 &privateKey_)) != CKR_OK) {
    Fail("C_GenerateKeyPair", rv);
    return;
  }
  ok_ = true;
}

// The order matters: the session ends before C_Finalize, and the library is unloaded last because
// the function table points into it.
SoftHsm::~SoftHsm() {
  if (functions_ != nullptr && initialized_) {
    if (session_ != 0) F(functions_)->C_CloseSession(session_);
    F(functions_)->C_Finalize(nullptr);
  }
  if (library_ != nullptr) dlclose(library_);
}

bool SoftHsm::EncryptInit() {
  CK_BYTE iv[16] = {};
  CK_MECHANISM mechanism{CKM_AES_CBC, iv, sizeof iv};
  const CK_RV rv = F(functions_)->C_EncryptInit(session_, &mechanism, aesKey_);
  return rv == CKR_OK || Fail("C_EncryptInit", rv);
}

// CBC without padding returns as many bytes as it took when length is a multiple of 16. Any other
// output length counts as failure, even with CKR_OK.
bool SoftHsm::EncryptUpdate(const std::uint8_t* input, std::size_t length, std::uint8_t* output) {
  CK_ULONG outLength = length;
  const CK_RV rv = F(functions_)->C_EncryptUpdate(session_, const_cast<CK_BYTE*>(input), length, output, &outLength);
  return (rv == CKR_OK && outLength == length) || Fail("C_EncryptUpdate", rv);
}

// After whole blocks nothing is left to put out, but the call ends the operation; until then the
// session refuses another C_EncryptInit.
bool SoftHsm::EncryptEnd() {
  CK_BYTE last[16];
  CK_ULONG length = sizeof last;
  const CK_RV rv = F(functions_)->C_EncryptFinal(session_, last, &length);
  return rv == CKR_OK || Fail("C_EncryptFinal", rv);
}

// Raw RSA without padding, so signing is the bare private-key operation. The input is a 128-byte
// number that must be below the modulus, as RsaBlock provides. C_Sign ends the operation, hence an
// init per call.
bool SoftHsm::RsaPrivate(const std::uint8_t* input, std::uint8_t* output) {
  CK_MECHANISM mechanism{CKM_RSA_X_509, nullptr, 0};
  CK_ULONG outLength = 128;
  CK_RV rv = F(functions_)->C_SignInit(session_, &mechanism, privateKey_);
  if (rv == CKR_OK) rv = F(functions_)->C_Sign(session_, const_cast<CK_BYTE*>(input), 128, output, &outLength);
  return rv == CKR_OK || Fail("C_Sign", rv);
}

// Uses the session's encryption slot, so it cannot run between EncryptInit and EncryptEnd.
bool SoftHsm::RsaPublic(const std::uint8_t* input, std::uint8_t* output) {
  CK_MECHANISM mechanism{CKM_RSA_X_509, nullptr, 0};
  CK_ULONG outLength = 128;
  CK_RV rv = F(functions_)->C_EncryptInit(session_, &mechanism, publicKey_);
  if (rv == CKR_OK) rv = F(functions_)->C_Encrypt(session_, const_cast<CK_BYTE*>(input), 128, output, &outLength);
  return rv == CKR_OK || Fail("C_Encrypt", rv);
}

bool SoftHsm::Random(std::uint8_t* output, std::size_t length) {
  const CK_RV rv = F(functions_)->C_GenerateRandom(session_, output, length);
  return rv == CKR_OK || Fail("C_GenerateRandom", rv);
}

}  // namespace sm::bench

#else  // built without the PKCS#11 header: every SoftHSM2 row is unavailable

namespace sm::bench {

// Leaves the reason in error_, just as a failed set-up does in the full build.
SoftHsm::SoftHsm(const std::filesystem::path&, const std::filesystem::path&)
    : error_("softhsm2: built without p11-kit/pkcs11.h (libp11-kit-dev)") {}
// The casts do nothing at run time; they count as uses of fields this build otherwise leaves
// untouched.
SoftHsm::~SoftHsm() {
  (void)library_, (void)functions_, (void)session_, (void)aesKey_, (void)publicKey_, (void)privateKey_,
      (void)initialized_;
}
bool SoftHsm::EncryptInit() { return false; }
bool SoftHsm::EncryptUpdate(const std::uint8_t*, std::size_t, std::uint8_t*) { return false; }
bool SoftHsm::EncryptEnd() { return false; }
bool SoftHsm::RsaPrivate(const std::uint8_t*, std::uint8_t*) { return false; }
bool SoftHsm::RsaPublic(const std::uint8_t*, std::uint8_t*) { return false; }
bool SoftHsm::Random(std::uint8_t*, std::size_t) { return false; }

}  // namespace sm::bench

#endif
