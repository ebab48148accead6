// The PKCS#11 module's own share: each module operation paired with the
// SM_ calls it makes on the same token, and SoftHSM2's for the reader.
//
// Every round of a paired/pkcs11 benchmark runs the module operation, the
// same SM_ calls on a library module of its own (logged in, with its own
// key and stream where the operation needs them) and, where SoftHSM2 has
// the operation, SoftHSM2's, in an order that turns round every round. The
// counters are ratios of the summed times (module / SM_, module / SoftHSM2)
// and the module's CPU per operation beyond that of the SM_ calls: the
// calling thread's CPU time (CLOCK_THREAD_CPUTIME_ID) of each, so that the
// round trip's waiting, which both share, is left out.
#include <openssl/evp.h>
#include <time.h>

#include <cstdio>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "benchmarks.h"
#include "bulk_rig.h"
#include "options.h"
#include "results.h"
#include "rig.h"
#include "secmodule/secmodule.h"

#if SECMODULE_BENCH_HAVE_PKCS11
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#endif

namespace sm::bench {

#if SECMODULE_BENCH_HAVE_PKCS11
namespace {

double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The module loaded once for the run, initialised, with one session logged
// in as the token's user, basic key 0's two halves and an AES working key.
class P11Module {
 public:
  static P11Module& Get() {
    static P11Module module;
    return module;
  }
  void Close() {
    if (f_ != nullptr) {
      if (session_ != 0) f_->C_CloseSession(session_);
      f_->C_Finalize(nullptr);
      f_ = nullptr;
    }
  }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  CK_FUNCTION_LIST* f() const { return f_; }
  CK_SESSION_HANDLE session() const { return session_; }
  CK_OBJECT_HANDLE privateKey() const { return privateKey_; }
  CK_OBJECT_HANDLE publicKey() const { return publicKey_; }
  CK_OBJECT_HANDLE aesKey() const { return aesKey_; }

  // The one object of `objectClass` labelled `label`.
  CK_OBJECT_HANDLE Find(CK_OBJECT_CLASS objectClass, const char* label) {
    CK_ATTRIBUTE what[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                           {CKA_LABEL, const_cast<char*>(label), std::strlen(label)}};
    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    CK_ULONG count = 0;
    if (f_->C_FindObjectsInit(session_, what, 2) != CKR_OK) return CK_INVALID_HANDLE;
    f_->C_FindObjects(session_, &found, 1, &count);
    f_->C_FindObjectsFinal(session_);
    return count == 1 ? found : CK_INVALID_HANDLE;
  }

 private:
  P11Module() {
    library_ = dlopen(gOptions.pkcs11.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto getList = library_ != nullptr
                       ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(library_, "C_GetFunctionList"))
                       : nullptr;
    if (getList == nullptr || getList(&f_) != CKR_OK) {
      error_ = "cannot load " + gOptions.pkcs11;
      f_ = nullptr;
      return;
    }
    if (f_->C_Initialize(nullptr) != CKR_OK ||
        f_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_) != CKR_OK ||
        f_->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(SoftToken::kPin)),
                    std::strlen(SoftToken::kPin)) != CKR_OK) {
      error_ = "the module did not open a logged-in session";
      return;
    }
    privateKey_ = Find(CKO_PRIVATE_KEY, "basic key 0");
    publicKey_ = Find(CKO_PUBLIC_KEY, "basic key 0");
    CK_MECHANISM generate{CKM_AES_KEY_GEN, nullptr, 0};
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE session[] = {{CKA_TOKEN, &no, sizeof no}};
    if (privateKey_ == CK_INVALID_HANDLE || publicKey_ == CK_INVALID_HANDLE ||
        f_->C_GenerateKey(session_, &generate, session, 1, &aesKey_) != CKR_OK) {
      error_ = "the module's keys are missing";
    }
  }

  void* library_ = nullptr;
  CK_FUNCTION_LIST* f_ = nullptr;
  CK_SESSION_HANDLE session_ = 0;
  CK_OBJECT_HANDLE privateKey_ = 0, publicKey_ = 0, aesKey_ = 0;
  std::string error_;
};

CK_BYTE* Mutable(const std::uint8_t* p) { return const_cast<CK_BYTE*>(p); }

// What one operation is made of: the module's, the SM_ calls', SoftHSM2's
// (empty when it has no such operation), each true on success.
struct Sides {
  std::function<bool()> module;
  std::function<bool()> sm;  // empty: the operation makes no SM_ call
  std::function<bool()> hsm;
};

void RunPaired(benchmark::State& state, Sides& sides, std::size_t bytes) {
  const bool hsm = sides.hsm && gHsm != nullptr && gHsm->ok();
  const std::size_t count = sides.sm ? (hsm ? 3 : 2) : 1;
  double wall[3] = {}, cpu[3] = {};
  std::size_t round = 0;
  for (auto _ : state) {
    const bool ok = TimeRotated(count, round++, wall, [&](std::size_t k) {
      const double before = ThreadSeconds();
      const bool done = k == 0 ? sides.module() : k == 1 ? sides.sm() : sides.hsm();
      cpu[k] += ThreadSeconds() - before;
      return done;
    });
    if (!ok) return Fail(state, "an operation failed");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["module_us"] = wall[0] / n * 1e6;
  state.counters["module_cpu_ns"] = cpu[0] / n * 1e9;
  if (sides.sm) {
    state.counters["module_over_sm"] = wall[0] / wall[1];
    state.counters["sm_us"] = wall[1] / n * 1e6;
    state.counters["module_cpu_beyond_sm_ns"] = (cpu[0] - cpu[1]) / n * 1e9;
    // For the bulk parts, as a rate: the module's throughput / the SM_ calls'.
    if (bytes != 0) state.counters["rate_over_sm"] = wall[1] / wall[0];
  }
  if (hsm) state.counters["module_over_softhsm2"] = wall[0] / wall[2];
  if (bytes != 0) state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

bool Ready(benchmark::State& state, P11Module& p) {
  if (!p.ok()) Fail(state, "pkcs11 module: " + p.error());
  return p.ok();
}

}  // namespace

void ClosePkcs11Module() {
  if (!gOptions.pkcs11.empty()) P11Module::Get().Close();
}

void Pkcs11Rsa(benchmark::State& state, Pkcs11RsaOp kind) {
  P11Module& p = P11Module::Get();
  if (!Ready(state, p)) return;
  CK_FUNCTION_LIST* f = p.f();
  const CK_SESSION_HANDLE s = p.session();
  Module m(true);
  std::uint32_t key = 0;
  if (!m.Ready(state)) return;
  if (const std::uint16_t rc = SM_GetBasicKeyHandle(m.handle(), 0, &key); rc != SM_OK) {
    return Fail(state, Status("SM_GetBasicKeyHandle", rc));
  }
  const std::vector<std::uint8_t> block = RsaBlock();
  std::vector<std::uint8_t> data = Pattern(kind == Pkcs11RsaOp::kSignSha256 ? 64 : 32);
  std::uint8_t out[128];
  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
  CK_MECHANISM sha256{CKM_SHA256_RSA_PKCS, nullptr, 0};
  // A signature and a ciphertext to verify and decrypt, made once.
  std::uint8_t signature[128], ciphertext[128];
  CK_ULONG length = sizeof signature;
  if (f->C_SignInit(s, &pkcs, p.privateKey()) != CKR_OK ||
      f->C_Sign(s, data.data(), data.size(), signature, &length) != CKR_OK || length != 128) {
    return Fail(state, "C_Sign");
  }
  length = sizeof ciphertext;
  if (f->C_EncryptInit(s, &pkcs, p.publicKey()) != CKR_OK ||
      f->C_Encrypt(s, data.data(), data.size(), ciphertext, &length) != CKR_OK) {
    return Fail(state, "C_Encrypt");
  }
  const bool priv = kind != Pkcs11RsaOp::kVerify;
  Sides sides;
  sides.sm = [&] {
    return (priv ? SM_PrivateKeyCalc(m.handle(), key, block.data(), out)
                 : SM_PublicKeyCalc(m.handle(), key, block.data(), out)) == SM_OK;
  };
  sides.hsm = [&] { return priv ? gHsm->RsaPrivate(block.data(), out) : gHsm->RsaPublic(block.data(), out); };
  switch (kind) {
    case Pkcs11RsaOp::kSign:
    case Pkcs11RsaOp::kSignSha256:
      sides.module = [&] {
        CK_ULONG n = sizeof out;
        CK_MECHANISM* mech = kind == Pkcs11RsaOp::kSign ? &pkcs : &sha256;
        return f->C_SignInit(s, mech, p.privateKey()) == CKR_OK &&
               f->C_Sign(s, data.data(), data.size(), out, &n) == CKR_OK;
      };
      break;
    case Pkcs11RsaOp::kVerify:
      sides.module = [&] {
        return f->C_VerifyInit(s, &pkcs, p.publicKey()) == CKR_OK &&
               f->C_Verify(s, data.data(), data.size(), signature, sizeof signature) == CKR_OK;
      };
      break;
    case Pkcs11RsaOp::kDecrypt:
      sides.module = [&] {
        CK_ULONG n = sizeof out;
        return f->C_DecryptInit(s, &pkcs, p.privateKey()) == CKR_OK &&
               f->C_Decrypt(s, ciphertext, sizeof ciphertext, out, &n) == CKR_OK && n == data.size();
      };
      break;
  }
  RunPaired(state, sides, 0);
}

void Pkcs11Cipher(benchmark::State& state, bool encrypt, std::size_t bytes) {
  P11Module& p = P11Module::Get();
  if (!Ready(state, p)) return;
  CK_FUNCTION_LIST* f = p.f();
  const CK_SESSION_HANDLE s = p.session();
  Module m(true);
  AesStream aes(m, encrypt);
  if (!m.Ready(state) || !aes.Ready(state)) return;
  CK_BYTE iv[16] = {};
  CK_MECHANISM cbc{CKM_AES_CBC, iv, sizeof iv};
  if ((encrypt ? f->C_EncryptInit(s, &cbc, p.aesKey()) : f->C_DecryptInit(s, &cbc, p.aesKey())) != CKR_OK) {
    return Fail(state, "C_EncryptInit / C_DecryptInit");
  }
  const std::vector<std::uint8_t> in = Pattern(bytes);
  std::vector<std::uint8_t> out(bytes);
  const bool hsm = encrypt && gHsm != nullptr && gHsm->ok() && gHsm->EncryptInit();
  Sides sides;
  sides.module = [&] {
    CK_ULONG n = bytes;
    const CK_RV rv = encrypt ? f->C_EncryptUpdate(s, Mutable(in.data()), bytes, out.data(), &n)
                             : f->C_DecryptUpdate(s, Mutable(in.data()), bytes, out.data(), &n);
    return rv == CKR_OK && n == bytes;
  };
  sides.sm = [&] {
    const auto n = static_cast<std::uint32_t>(bytes);
    return (encrypt ? SM_EncryptUpdate(m.handle(), in.data(), n, out.data())
                    : SM_DecryptUpdate(m.handle(), in.data(), n, out.data())) == SM_OK;
  };
  if (hsm) sides.hsm = [&] { return gHsm->EncryptUpdate(in.data(), bytes, out.data()); };
  RunPaired(state, sides, bytes);
  CK_BYTE last[16];
  CK_ULONG n = sizeof last;
  if (encrypt) f->C_EncryptFinal(s, last, &n);
  else f->C_DecryptFinal(s, last, &n);
  if (hsm) gHsm->EncryptEnd();
}

// The module digests on the host: its counterpart is OpenSSL's update on
// the same bytes, with no SM_ call on either side.
void Pkcs11DigestUpdate(benchmark::State& state, std::size_t bytes) {
  P11Module& p = P11Module::Get();
  if (!Ready(state, p)) return;
  CK_FUNCTION_LIST* f = p.f();
  const CK_SESSION_HANDLE s = p.session();
  CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1 || f->C_DigestInit(s, &sha256) != CKR_OK) {
    EVP_MD_CTX_free(ctx);
    return Fail(state, "C_DigestInit");
  }
  const std::vector<std::uint8_t> in = Pattern(bytes);
  Sides sides;
  sides.module = [&] { return f->C_DigestUpdate(s, Mutable(in.data()), bytes) == CKR_OK; };
  sides.sm = [&] { return EVP_DigestUpdate(ctx, in.data(), bytes) == 1; };
  RunPaired(state, sides, bytes);
  CK_BYTE digest[32];
  CK_ULONG n = sizeof digest;
  f->C_DigestFinal(s, digest, &n);
  EVP_MD_CTX_free(ctx);
}

void Pkcs11Random(benchmark::State& state) {
  P11Module& p = P11Module::Get();
  if (!Ready(state, p)) return;
  Module m(false);
  if (!m.Ready(state)) return;
  std::uint8_t out[16];
  Sides sides;
  sides.module = [&] { return p.f()->C_GenerateRandom(p.session(), out, sizeof out) == CKR_OK; };
  sides.sm = [&] { return SM_GenRandom(m.handle(), out, sizeof out) == SM_OK; };
  sides.hsm = [&] { return gHsm->Random(out, sizeof out); };
  RunPaired(state, sides, 0);
}

// A search for the private keys: the module answers it from the objects it
// read at login, with no SM_ call.
void Pkcs11FindObjects(benchmark::State& state) {
  P11Module& p = P11Module::Get();
  if (!Ready(state, p)) return;
  CK_FUNCTION_LIST* f = p.f();
  const CK_SESSION_HANDLE s = p.session();
  CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE what[] = {{CKA_CLASS, &privateKey, sizeof privateKey}};
  Sides sides;
  sides.module = [&] {
    CK_OBJECT_HANDLE found[8];
    CK_ULONG count = 0;
    return f->C_FindObjectsInit(s, what, 1) == CKR_OK && f->C_FindObjects(s, found, 8, &count) == CKR_OK &&
           count > 0 && f->C_FindObjectsFinal(s) == CKR_OK;
  };
  RunPaired(state, sides, 0);
}

#else  // built without the PKCS#11 header

void ClosePkcs11Module() {}
void Pkcs11Rsa(benchmark::State& state, Pkcs11RsaOp) { Unavailable(state, "built without p11-kit/pkcs11.h"); }
void Pkcs11Cipher(benchmark::State& state, bool, std::size_t) { Unavailable(state, "built without p11-kit/pkcs11.h"); }
void Pkcs11DigestUpdate(benchmark::State& state, std::size_t) { Unavailable(state, "built without p11-kit/pkcs11.h"); }
void Pkcs11Random(benchmark::State& state) { Unavailable(state, "built without p11-kit/pkcs11.h"); }
void Pkcs11FindObjects(benchmark::State& state) { Unavailable(state, "built without p11-kit/pkcs11.h"); }

#endif

}  // namespace sm::bench
