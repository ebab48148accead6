// secmodule_pkcs11_inprocess_bench: the PKCS#11 module's own CPU per call,
// with the module and the library linked into this program and the device
// answering at once from memory in the calling thread (memory_device.h).
//
//   secmodule_pkcs11_inprocess_bench [--smoke] [--batch=N] [benchmark flags]
//
// The device's script gives the module a token to read: basic key 0 with
// the public numbers of an RSA-1024 key made for the run, a certificate of
// that key in slot 0, a working key for AES, and the blocks its RSA
// operations answer (a PKCS#1 type 1 block of the data a verification
// checks, a type 2 block a decryption unpads). Every other request gets the
// device's plain answer.
//
// Each benchmark pairs a module operation with the same SM_ calls on a
// library module of its own on the same kind of device (or, for the work
// the module does on the host, the same OpenSSL call): each iteration runs
// a batch of module operations and a batch of the counterpart, in an order
// that turns round every iteration, each batch timed with the calling
// thread's CPU clock. Counters: module_ns and sm_ns per operation and
// own_ns, their difference, the module's own CPU per call; the table at the
// end sets it against 300 ns. --smoke runs two iterations of batch 2 and
// checks that every operation succeeds; it says nothing about time. The
// exit status is 1 when a call failed.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/chunk_size.h"
#include "base/command_codes.h"
#include "devsvc/device_directory.h"
#include "memory_device.h"
#include "results.h"
#include "secmodule/secmodule.h"
#include "support.h"

namespace {

using sm::bench::CollectingReporter;
using sm::bench::MemoryDevice;
using sm::bench::Result;
using sm::bench::ScriptedAnswer;
namespace command = sm::command;

constexpr std::size_t kBlock = 128;  // RSA-1024
constexpr std::uint16_t kBasicKey0 = 0x0101;
constexpr std::uint16_t kWorkingKey = 0x0005;
constexpr std::uint32_t kCbc = 1;
constexpr const char* kPin = "bench-pin";
constexpr CK_ULONG kMessage = 32;
constexpr std::size_t kPart = sm::kChunkSize;  // 2032 bytes

struct Options {
  bool smoke = false;
  int batch = 64;
} g;
bool gFailed = false;

double ThreadNanos() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// SHA-256 fetched once, as the module does: a lookup per digest is not
// the digest's work.
const EVP_MD* Sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// ---- The token the device plays ---------------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// A big-endian number right-aligned in `size` bytes.
void PutNumber(const char* name, EVP_PKEY* key, std::uint8_t* at, std::size_t size) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &n) != 1) throw std::runtime_error("no RSA number");
  BN_bn2binpad(n, at, static_cast<int>(size));
  BN_free(n);
}

// A PKCS#1 block of `type` (1: 0xFF filler; 2: nonzero filler) around `data`.
std::vector<std::uint8_t> Pkcs1Block(int type, const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> block(kBlock, 0xFF);
  block[0] = 0;
  block[1] = static_cast<std::uint8_t>(type);
  if (type == 2) {
    for (std::size_t i = 2; i < kBlock - size - 1; ++i) block[i] = static_cast<std::uint8_t>(1 + i % 250);
  }
  block[kBlock - size - 1] = 0;
  std::memcpy(block.data() + kBlock - size, data, size);
  return block;
}

// The PEM text of a self-signed certificate of `key`.
std::vector<std::uint8_t> CertificatePem(EVP_PKEY* key, const char* commonName) {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) throw std::runtime_error("X509_sign failed");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  char* text = nullptr;
  const long length = BIO_get_mem_data(bio, &text);
  std::vector<std::uint8_t> pem(text, text + length);
  BIO_free(bio);
  return pem;
}

// The token of a provisioned device: three basic keys, RSA-1024 made for
// the run, and a certificate of each in the slot of its number.
class Token {
 public:
  static constexpr std::uint16_t kBasicKeys = 3;

  Token() {
    std::vector<std::uint8_t> message(kMessage);
    for (CK_ULONG i = 0; i < kMessage; ++i) message[i] = static_cast<std::uint8_t>(i * 7 + 1);
    message_ = message;
    const std::uint16_t notFound = SM_SW_NOT_FOUND;
    for (std::uint16_t i = 0; i < kBasicKeys; ++i) {
      std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_RSA_gen(1024));
      if (!key) throw std::runtime_error("EVP_RSA_gen failed");
      // SM_ExportPublicKey's blob: bits (little-endian), modulus, exponent.
      std::vector<std::uint8_t> blob(sizeof(RsaPublicKeyBlob), 0);
      blob[1] = 0x04;  // 1024
      PutNumber(OSSL_PKEY_PARAM_RSA_N, key.get(), blob.data() + 4, 128);
      PutNumber(OSSL_PKEY_PARAM_RSA_E, key.get(), blob.data() + 4 + 128, 128);
      const std::uint16_t handle = static_cast<std::uint16_t>(kBasicKey0 + i);
      const std::string name = "bench key " + std::to_string(i);
      script_.push_back({command::kBasicKeyHandle, i, 0, {static_cast<std::uint8_t>(handle), static_cast<std::uint8_t>(handle >> 8)}});
      script_.push_back({command::kExportPublicKey, handle, 0, blob});
      script_.push_back({command::kCertificate, i, 0, CertificatePem(key.get(), name.c_str())});
    }
    const std::vector<ScriptedAnswer> rest = {
        {command::kBasicKeyHandle, ScriptedAnswer::kAnyArgument, notFound, {}},
        {command::kExportPublicKey, ScriptedAnswer::kAnyArgument, notFound, {}},
        {command::kCertificate, ScriptedAnswer::kAnyArgument, notFound, {}},
        {command::kGenerateKey, ScriptedAnswer::kAnyArgument, 0, {kWorkingKey & 0xFF, kWorkingKey >> 8}},
        // Verification recovers the type 1 block of the message; a
        // decryption the type 2 block of it (a signature takes it as is).
        {command::kPublicKeyCalc, ScriptedAnswer::kAnyArgument, 0, Pkcs1Block(1, message.data(), kMessage)},
        {command::kPrivateKeyCalc, ScriptedAnswer::kAnyArgument, 0, Pkcs1Block(2, message.data(), kMessage)},
    };
    script_.insert(script_.end(), rest.begin(), rest.end());
    MemoryDevice::SetScript(&script_);
  }
  ~Token() { MemoryDevice::SetScript(nullptr); }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  const std::vector<std::uint8_t>& message() const { return message_; }
  // The block SM_PublicKeyCalc answers from now on.
  void SetRecovered(std::vector<std::uint8_t> block) {
    for (ScriptedAnswer& a : script_) {
      if (a.command == command::kPublicKeyCalc) a.data = std::move(block);
    }
  }

 private:
  std::vector<std::uint8_t> message_;
  std::vector<ScriptedAnswer> script_;
};

Token* gToken = nullptr;

// ---- The module, and the library module beside it -------------------------------------

void Check(CK_RV rv, const char* what) {
  if (rv != CKR_OK) throw std::runtime_error(std::string(what) + " returned " + std::to_string(rv));
}
void CheckSm(std::uint16_t rc, const char* what) {
  if (rc != SM_OK) throw std::runtime_error(std::string(what) + " returned " + std::to_string(rc));
}

struct Rig {
  CK_FUNCTION_LIST* f = nullptr;
  CK_SESSION_HANDLE session = 0;  // signatures, RSA, searches, random
  CK_SESSION_HANDLE encrypt = 0;  // a running AES-CBC encryption
  CK_SESSION_HANDLE digest = 0;   // a running SHA-256 digest
  CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
  std::uint32_t sm = 0;  // the library module of the SM_ side, logged in, streams running
  EVP_MD_CTX* md = nullptr;
  std::uint8_t iv[16] = {};

  CK_OBJECT_HANDLE FindOne(CK_OBJECT_CLASS objectClass, const char* label) {
    CK_ATTRIBUTE what[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                           {CKA_LABEL, const_cast<char*>(label), std::strlen(label)}};
    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    CK_ULONG count = 0;
    Check(f->C_FindObjectsInit(session, what, 2), "C_FindObjectsInit");
    Check(f->C_FindObjects(session, &found, 1, &count), "C_FindObjects");
    Check(f->C_FindObjectsFinal(session), "C_FindObjectsFinal");
    if (count != 1) throw std::runtime_error(std::string("no object ") + label);
    return found;
  }

  void Open() {
    Check(C_GetFunctionList(&f), "C_GetFunctionList");
    Check(f->C_Initialize(nullptr), "C_Initialize");
    CK_SLOT_ID slot = 0;
    CK_ULONG slots = 1;
    Check(f->C_GetSlotList(CK_TRUE, &slot, &slots), "C_GetSlotList");
    if (slots != 1) throw std::runtime_error("no token present");
    const CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    for (CK_SESSION_HANDLE* s : {&session, &encrypt, &digest}) {
      Check(f->C_OpenSession(slot, flags, nullptr, nullptr, s), "C_OpenSession");
    }
    Check(f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin)), std::strlen(kPin)),
          "C_Login");
    privateKey = FindOne(CKO_PRIVATE_KEY, "basic key 0");
    publicKey = FindOne(CKO_PUBLIC_KEY, "basic key 0");
    CK_MECHANISM generate{CKM_AES_KEY_GEN, nullptr, 0};
    CK_ULONG length = 16;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE key[] = {{CKA_VALUE_LEN, &length, sizeof length},
                          {CKA_ENCRYPT, &yes, sizeof yes},
                          {CKA_DECRYPT, &yes, sizeof yes}};
    CK_OBJECT_HANDLE aes = CK_INVALID_HANDLE;
    Check(f->C_GenerateKey(session, &generate, key, 3, &aes), "C_GenerateKey");
    CK_MECHANISM cbc{CKM_AES_CBC, iv, sizeof iv};
    Check(f->C_EncryptInit(encrypt, &cbc, aes), "C_EncryptInit");
    CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
    Check(f->C_DigestInit(digest, &sha256), "C_DigestInit");

    CheckSm(SM_OpenSecModule(&sm, 0, 0), "SM_OpenSecModule");
    CheckSm(SM_Login(sm, kPin), "SM_Login");
    CheckSm(SM_EncryptInit(sm, kWorkingKey, kCbc), "SM_EncryptInit");
    md = EVP_MD_CTX_new();
    if (md == nullptr || EVP_DigestInit_ex(md, Sha256(), nullptr) != 1) throw std::runtime_error("EVP_DigestInit");
  }

  void Close() {
    if (md != nullptr) EVP_MD_CTX_free(md);
    if (sm != 0) SM_CloseSecModule(sm);
    if (f != nullptr) f->C_Finalize(nullptr);
  }
} gRig;

// ---- The operations ------------------------------------------------------------------------

std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return v;
}

// A module operation and its counterpart; each throws on a failed call.
struct Pair {
  const char* name;     // the module's operation
  const char* against;  // what it is set against
  std::function<void()> setup;
  std::function<void()> module;
  std::function<void()> counterpart;  // empty: the module makes no SM_ call
};

std::vector<std::uint8_t> gIn = Pattern(kPart);
std::vector<std::uint8_t> gOut(kPart + 64);
std::uint8_t gBlock[kBlock];
std::uint8_t gResult[kBlock];
// A signature as C_Verify is handed it (the device's answer decides).
std::vector<std::uint8_t> gSignature = Pattern(kBlock);

void Sign(CK_MECHANISM_TYPE type) {
  CK_MECHANISM m{type, nullptr, 0};
  Rig& r = gRig;
  Check(r.f->C_SignInit(r.session, &m, r.privateKey), "C_SignInit");
  CK_ULONG length = kBlock;
  Check(r.f->C_Sign(r.session, const_cast<CK_BYTE*>(gToken->message().data()), kMessage, gOut.data(), &length),
        "C_Sign");
}

void Verify(CK_MECHANISM_TYPE type) {
  CK_MECHANISM m{type, nullptr, 0};
  Rig& r = gRig;
  Check(r.f->C_VerifyInit(r.session, &m, r.publicKey), "C_VerifyInit");
  Check(r.f->C_Verify(r.session, const_cast<CK_BYTE*>(gToken->message().data()), kMessage, gSignature.data(), kBlock),
        "C_Verify");
}

void PrivateCalc() { CheckSm(SM_PrivateKeyCalc(gRig.sm, kBasicKey0, gBlock, gResult), "SM_PrivateKeyCalc"); }
void PublicCalc() { CheckSm(SM_PublicKeyCalc(gRig.sm, kBasicKey0, gBlock, gResult), "SM_PublicKeyCalc"); }

void Sha256Once() {
  std::uint8_t digest[32];
  unsigned size = 0;
  if (EVP_Digest(gToken->message().data(), kMessage, digest, &size, Sha256(), nullptr) != 1) {
    throw std::runtime_error("EVP_Digest");
  }
  benchmark::DoNotOptimize(digest);
}

// The type 1 block of the SHA-256 DigestInfo of the message.
std::vector<std::uint8_t> Sha256InfoBlock() {
  static const std::uint8_t prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  std::vector<std::uint8_t> info(prefix, prefix + sizeof prefix);
  info.resize(sizeof prefix + 32);
  unsigned size = 0;
  EVP_Digest(gToken->message().data(), kMessage, info.data() + sizeof prefix, &size, EVP_sha256(), nullptr);
  return Pkcs1Block(1, info.data(), info.size());
}

std::vector<Pair> Pairs() {
  auto plainRecovered = [] { gToken->SetRecovered(Pkcs1Block(1, gToken->message().data(), kMessage)); };
  return {
      {"C_FindObjectsInit+C_FindObjects+Final", "no SM_ call", nullptr,
       [] {
         CK_OBJECT_CLASS c = CKO_PRIVATE_KEY;
         static const char label[] = "basic key 0";
         CK_ATTRIBUTE what[] = {{CKA_CLASS, &c, sizeof c},
                                {CKA_LABEL, const_cast<char*>(label), sizeof label - 1}};
         CK_OBJECT_HANDLE found[4];
         CK_ULONG count = 0;
         Check(gRig.f->C_FindObjectsInit(gRig.session, what, 2), "C_FindObjectsInit");
         Check(gRig.f->C_FindObjects(gRig.session, found, 4, &count), "C_FindObjects");
         Check(gRig.f->C_FindObjectsFinal(gRig.session), "C_FindObjectsFinal");
         if (count != 1) throw std::runtime_error("C_FindObjects found " + std::to_string(count));
       },
       nullptr},
      {"C_SignInit+C_Sign, RSA-PKCS", "SM_PrivateKeyCalc", nullptr, [] { Sign(CKM_RSA_PKCS); }, PrivateCalc},
      {"C_SignInit+C_Sign, SHA256-RSA-PKCS", "SM_PrivateKeyCalc + EVP_Digest", nullptr,
       [] { Sign(CKM_SHA256_RSA_PKCS); },
       [] {
         Sha256Once();
         PrivateCalc();
       }},
      {"C_VerifyInit+C_Verify, RSA-PKCS", "SM_PublicKeyCalc", plainRecovered, [] { Verify(CKM_RSA_PKCS); },
       PublicCalc},
      {"C_VerifyInit+C_Verify, SHA256-RSA-PKCS", "SM_PublicKeyCalc + EVP_Digest",
       [] { gToken->SetRecovered(Sha256InfoBlock()); }, [] { Verify(CKM_SHA256_RSA_PKCS); },
       [] {
         Sha256Once();
         PublicCalc();
       }},
      {"C_DecryptInit+C_Decrypt, RSA-PKCS", "SM_PrivateKeyCalc", nullptr,
       [] {
         CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
         Check(gRig.f->C_DecryptInit(gRig.session, &m, gRig.privateKey), "C_DecryptInit");
         CK_ULONG length = kBlock;
         Check(gRig.f->C_Decrypt(gRig.session, gSignature.data(), kBlock, gOut.data(), &length), "C_Decrypt");
         if (length != kMessage) throw std::runtime_error("C_Decrypt gave " + std::to_string(length) + " bytes");
       },
       PrivateCalc},
      {"C_EncryptUpdate, 2032 bytes", "SM_EncryptUpdate", nullptr,
       [] {
         CK_ULONG length = gOut.size();
         Check(gRig.f->C_EncryptUpdate(gRig.encrypt, gIn.data(), kPart, gOut.data(), &length), "C_EncryptUpdate");
       },
       [] { CheckSm(SM_EncryptUpdate(gRig.sm, gIn.data(), kPart, gOut.data()), "SM_EncryptUpdate"); }},
      {"C_DigestUpdate, 2032 bytes", "EVP_DigestUpdate", nullptr,
       [] { Check(gRig.f->C_DigestUpdate(gRig.digest, gIn.data(), kPart), "C_DigestUpdate"); },
       [] {
         if (EVP_DigestUpdate(gRig.md, gIn.data(), kPart) != 1) throw std::runtime_error("EVP_DigestUpdate");
       }},
      {"C_GenerateRandom, 16 bytes", "SM_GenRandom", nullptr,
       [] { Check(gRig.f->C_GenerateRandom(gRig.session, gOut.data(), 16), "C_GenerateRandom"); },
       [] { CheckSm(SM_GenRandom(gRig.sm, gOut.data(), 16), "SM_GenRandom"); }},
  };
}

std::string BenchName(const Pair& p) { return std::string("p11inproc/") + p.name; }

void RunPair(benchmark::State& state, const Pair& pair) {
  try {
    if (pair.setup) pair.setup();
    // Both sides once, outside the timing: every path works before it is timed.
    pair.module();
    if (pair.counterpart) pair.counterpart();
    double moduleNs = 0;
    double counterpartNs = 0;
    bool moduleFirst = true;
    for (auto _ : state) {
      for (int side = 0; side < 2; ++side) {
        const bool runModule = (side == 0) == moduleFirst;
        if (!runModule && !pair.counterpart) continue;
        const std::function<void()>& op = runModule ? pair.module : pair.counterpart;
        const double start = ThreadNanos();
        for (int i = 0; i < g.batch; ++i) op();
        (runModule ? moduleNs : counterpartNs) += ThreadNanos() - start;
      }
      moduleFirst = !moduleFirst;
    }
    const double calls = static_cast<double>(state.iterations()) * g.batch;
    state.counters["module_ns"] = moduleNs / calls;
    state.counters["sm_ns"] = counterpartNs / calls;
    state.counters["own_ns"] = (moduleNs - counterpartNs) / calls;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * g.batch);
  } catch (const std::exception& e) {
    gFailed = true;
    state.SkipWithError(e.what());
  }
}

void Register(const std::vector<Pair>& pairs) {
  for (const Pair& p : pairs) {
    benchmark::internal::Benchmark* b =
        benchmark::RegisterBenchmark(BenchName(p).c_str(), [&p](benchmark::State& s) { RunPair(s, p); });
    b->UseRealTime()->Unit(benchmark::kNanosecond);
    sm::bench::AddSpreadStatistics(b);
    if (g.smoke) b->Iterations(2);
  }
}

std::string Ns(const sm::bench::Spread& s) {
  char text[64];
  std::snprintf(text, sizeof text, "%.0f ns [%.0f-%.0f]", s.median, s.low, s.high);
  return text;
}

void PrintTable(const CollectingReporter& results, const std::vector<Pair>& pairs) {
  std::printf("\n| %-40s | %-22s | %-32s | %-22s | %-22s | %-6s |\n", "module operation (in process)", "module CPU",
              "set against", "its CPU", "module's own CPU", "<= 300 ns");
  std::printf("|---|---|---|---|---|---|\n");
  for (const Pair& p : pairs) {
    const Result* r = results.Find(BenchName(p));
    if (r == nullptr) {
      std::printf("| %-40s | n/a | | | | |\n", p.name);
      continue;
    }
    auto counter = [&](const char* name) {
      auto it = r->counters.find(name);
      return it == r->counters.end() ? sm::bench::Spread{} : it->second;
    };
    const sm::bench::Spread own = counter("own_ns");
    const char* met = own.high <= 300 ? "yes" : own.low > 300 ? "no" : "noise";
    std::printf("| %-40s | %-22s | %-32s | %-22s | %-22s | %-6s |\n", p.name, Ns(counter("module_ns")).c_str(),
                p.against, p.counterpart ? Ns(counter("sm_ns")).c_str() : "-", Ns(own).c_str(), met);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  sm::bench::TakeOwnArguments(argc, argv, [](const char* a) {
    if (std::strcmp(a, "--smoke") == 0) return g.smoke = true;
    if (std::strncmp(a, "--batch=", 8) != 0) return false;
    g.batch = std::max(1, std::atoi(a + 8));
    return true;
  });
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  if (g.smoke) g.batch = 2;
  sm::bench::PrivateDir dir("secmodule-p11inproc");
  setenv(sm::devsvc::kDeviceDirectoryVariable, dir.path().c_str(), 1);
  std::printf("%s\n%s (before)\n", sm::bench::MachineLine().c_str(), sm::bench::LoadLine().c_str());
  int status = 0;
  try {
    Token token;
    gToken = &token;
    gRig.Open();
    const std::vector<Pair> pairs = Pairs();
    Register(pairs);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintTable(reporter, pairs);
    gRig.Close();
    gToken = nullptr;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "secmodule_pkcs11_inprocess_bench: %s\n", e.what());
    status = 1;
  }
  std::printf("%s (after)\n", sm::bench::LoadLine().c_str());
  benchmark::Shutdown();
  return status != 0 || gFailed ? 1 : 0;
}
