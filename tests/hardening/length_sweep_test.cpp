// Length words, swept: for each class of command that reads a response,
// every length word from 0 to 65535, once with status 0 and once with a
// non-zero status. The caller's outputs end against an inaccessible page.
//
//   status 0, length word as required  -> 0, outputs written
//   status 0, another length word       -> 30, outputs untouched (or the
//                                          command's own rule, see Rule)
//   non-zero status s                   -> s (9 where the 0xC063 rule
//                                          applies), outputs untouched
//
// The device fills every response to the size the library offered, so a
// command that trusts a length word beyond its own response would copy
// bytes that are there, and only the checks here tell.
//
// The quick form sweeps one command of each class, every length word with
// status 0 and every 61st (plus the edges around the required one) with a
// non-zero status; HARDENING_SWEEP=all sweeps every command of the tables
// with every length word both ways (scripts/campaign.sh runs it).
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "guarded_buffer.h"
#include "lean_device.h"
#include "secmodule/secmodule.h"
#include "support/temp_device_dir.h"

namespace sm::hardening {
namespace {

constexpr std::uint8_t kDeviceData = 0x3C;

// What a call must do with status 0 and a given length word.
enum class Outcome {
  kWritten,    // returns 0 and writes its outputs
  kRefused,    // returns 30, outputs untouched
  kKept,       // returns 0, outputs untouched
  kEither,     // 0 (outputs written) or 30 (untouched); the rule leaves it open
};
using Rule = std::function<Outcome(std::uint16_t lengthWord)>;

Rule Required(std::uint16_t word) {
  return [word](std::uint16_t lw) { return lw == word ? Outcome::kWritten : Outcome::kRefused; };
}
Rule NotExamined() {
  return [](std::uint16_t) { return Outcome::kWritten; };
}

using Outputs = std::vector<std::unique_ptr<GuardedBuffer>>;
using Call = std::function<std::uint16_t(std::uint32_t handle, Outputs& out)>;

struct Case {
  const char* name;
  bool quick;                        // swept in the quick form (one per class)
  std::vector<std::size_t> outputs;  // sizes of the caller's output buffers
  Call call;
  Rule rule;
  bool mapped;  // a non-zero status goes through the 0xC063 rule
  // Outputs that a refusal leaves untouched: the first `strict` ones (a
  // count of bytes written before a failure may be reported).
  std::size_t strict = 99;
};

std::uint32_t* U32(Outputs& o, std::size_t i) { return reinterpret_cast<std::uint32_t*>(o[i]->data()); }

constexpr char kPassword[] = "sweep-pw";

std::vector<Case> Cases() {
  std::vector<Case> cases = {
      // Fixed records and values with a required length word.
      {"SM_GetSecModuleVer", true, {sizeof(SecModuleVersion)},
       [](std::uint32_t h, Outputs& o) { return SM_GetSecModuleVer(h, reinterpret_cast<SecModuleVersion*>(o[0]->data())); },
       Required(10), false},
      {"SM_GetSecModuleStatus", false, {4}, [](std::uint32_t h, Outputs& o) { return SM_GetSecModuleStatus(h, U32(o, 0)); },
       Required(4), false},
      {"SM_GetResourceStatus", false, {4, 4},
       [](std::uint32_t h, Outputs& o) { return SM_GetResourceStatus(h, U32(o, 0), U32(o, 1)); }, Required(4), false},
      {"SM_TestSecModule", true, {4}, [](std::uint32_t h, Outputs& o) { return SM_TestSecModule(h, nullptr, U32(o, 0)); },
       Required(4), true},
      {"SM_GetBasicKeyHandle", false, {4},
       [](std::uint32_t h, Outputs& o) { return SM_GetBasicKeyHandle(h, 1, U32(o, 0)); }, Required(2), false},
      {"SM_GenerateKey", false, {4}, [](std::uint32_t h, Outputs& o) { return SM_GenerateKey(h, 0x100, U32(o, 0)); },
       Required(2), false},
      {"SM_ImportKey", false, {4},
       [](std::uint32_t h, Outputs& o) {
         std::array<std::uint8_t, 32> blob{};
         return SM_ImportKey(h, blob.data(), 0, 0x11, U32(o, 0));
       },
       Required(2), false},
      {"SM_ImportKEK", false, {4},
       [](std::uint32_t h, Outputs& o) {
         std::array<std::uint8_t, 32> blob{};
         return SM_ImportKEK(h, blob.data(), 0, 0, U32(o, 0));
       },
       Required(2), false},
      {"SM_ImportPublicKey", false, {4},
       [](std::uint32_t h, Outputs& o) {
         RsaPublicKeyBlob key{};
         return SM_ImportPublicKey(h, &key, U32(o, 0));
       },
       Required(2), false},
      {"SM_ImportPrivateKey", false, {4},
       [](std::uint32_t h, Outputs& o) {
         std::vector<std::uint8_t> key(sizeof(RsaPrivateKeyBlob));
         return SM_ImportPrivateKey(h, key.data(), 0, 2, U32(o, 0));
       },
       Required(2), false},
      {"SM_ExportPublicKey", false, {sizeof(RsaPublicKeyBlob)},
       [](std::uint32_t h, Outputs& o) { return SM_ExportPublicKey(h, 0x100, reinterpret_cast<RsaPublicKeyBlob*>(o[0]->data())); },
       Required(260), false},
      {"SM_ExportPrivateKey", false, {sizeof(RsaPrivateKeyBlob)},
       [](std::uint32_t h, Outputs& o) { return SM_ExportPrivateKey(h, 0x100, o[0]->data(), 0, 2); }, Required(708), false},
      {"SM_ExportKey", false, {48}, [](std::uint32_t h, Outputs& o) { return SM_ExportKey(h, 0x8000, o[0]->data(), 0, 0x22); },
       Required(48), false},
      {"SM_PublicKeyCalc", false, {128},
       [](std::uint32_t h, Outputs& o) {
         std::array<std::uint8_t, 128> in{};
         return SM_PublicKeyCalc(h, 0x100, in.data(), o[0]->data());
       },
       Required(128), false},
      {"SM_PrivateKeyCalc", false, {128},
       [](std::uint32_t h, Outputs& o) {
         std::array<std::uint8_t, 128> in{};
         return SM_PrivateKeyCalc(h, 0x100, in.data(), o[0]->data());
       },
       Required(128), false},
      {"SM_Signature", false, {128},
       [](std::uint32_t h, Outputs& o) {
         const std::uint8_t data[3] = {1, 2, 3};
         return SM_Signature(h, 0x100, data, 3, o[0]->data());
       },
       Required(128), false},
      {"SM_HashFinal", false, {32},
       [](std::uint32_t h, Outputs& o) {
         std::array<std::uint8_t, 16> data{};
         return SM_HashFinal(h, data.data(), 16, o[0]->data());
       },
       Required(32), false},
      {"SM_MacFinal", false, {8},
       [](std::uint32_t h, Outputs& o) {
         std::array<std::uint8_t, 16> data{};
         return SM_MacFinal(h, data.data(), 16, 0, o[0]->data());
       },
       Required(8), false},
      // Data of the length the caller asked for.
      {"SM_GenRandom", true, {1}, [](std::uint32_t h, Outputs& o) { return SM_GenRandom(h, o[0]->data(), 1); }, Required(2),
       false},
      {"SM_GenRandom(100)", false, {100}, [](std::uint32_t h, Outputs& o) { return SM_GenRandom(h, o[0]->data(), 100); },
       Required(100), false},
      {"SM_ReadNonVolatile", false, {100},
       [](std::uint32_t h, Outputs& o) { return SM_ReadNonVolatile(h, 0, o[0]->data(), 100); }, Required(100), false},
      {"SM_ReadSecureMem", true, {64},
       [](std::uint32_t h, Outputs& o) { return SM_ReadSecureMem(h, 0, o[0]->data(), 64, kPassword); }, Required(64), true},
      {"SM_ReadPublicKey", true, {sizeof(RsaPublicKeyBlob)},
       [](std::uint32_t h, Outputs& o) { return SM_ReadPublicKey(h, reinterpret_cast<RsaPublicKeyBlob*>(o[0]->data()), 0); },
       Required(260), false},
      {"SM_ReadPrivateKey", false, {sizeof(RsaPrivateKeyBlob)},
       [](std::uint32_t h, Outputs& o) { return SM_ReadPrivateKey(h, o[0]->data(), 2, 0); }, Required(708), false},
      {"SM_ReadSpecKEK", false, {32}, [](std::uint32_t h, Outputs& o) { return SM_ReadSpecKEK(h, o[0]->data(), 0, 0); },
       Required(32), false},
      {"SM_EncryptUpdate", false, {16},
       [](std::uint32_t h, Outputs& o) {
         std::array<std::uint8_t, 16> in{};
         return SM_EncryptUpdate(h, in.data(), 16, o[0]->data());
       },
       Required(16), false},
      {"SM_EncryptFinal", false, {5, 4},
       [](std::uint32_t h, Outputs& o) {
         std::array<std::uint8_t, 5> in{};
         return SM_EncryptFinal(h, in.data(), 5, o[0]->data(), 0, U32(o, 1));
       },
       Required(6), false, 1},
      // Length words the command does not examine.
      {"SM_COMMTEST", true, {3},
       [](std::uint32_t h, Outputs& o) {
         const std::uint8_t in[3] = {1, 2, 3};
         return SM_COMMTEST(h, in, 3, o[0]->data());
       },
       NotExamined(), false},
      {"SM_GenerateKeyPair", false, {4, 4},
       [](std::uint32_t h, Outputs& o) { return SM_GenerateKeyPair(h, U32(o, 0), U32(o, 1)); }, NotExamined(), false},
      {"SM_DecryptFinal", false, {16, 4},
       [](std::uint32_t h, Outputs& o) {
         std::array<std::uint8_t, 16> in{};
         return SM_DecryptFinal(h, in.data(), 16, o[0]->data(), 0, U32(o, 1));
       },
       // Not compared, but an answer that does not carry the piece's bytes
       // is refused rather than leaving the request's ciphertext as output.
       [](std::uint16_t lw) { return lw >= 16 ? Outcome::kWritten : Outcome::kRefused; }, false, 1},
      // A value taken only when the length word says it is there.
      {"SM_HashInit", true, {32}, [](std::uint32_t h, Outputs& o) { return SM_HashInit(h, o[0]->data(), 1); },
       [](std::uint16_t lw) { return lw == 32 ? Outcome::kWritten : Outcome::kKept; }, false},
      // A length word that counts the bytes to copy: never beyond the
      // 2048-byte buffer, whatever it claims.
      {"SM_GetCert", true, {2048}, [](std::uint32_t h, Outputs& o) { return SM_GetCert(h, 0, reinterpret_cast<char*>(o[0]->data())); },
       [](std::uint16_t lw) {
         if (lw == 0) return Outcome::kRefused;
         return lw <= 2044 ? Outcome::kWritten : Outcome::kEither;
       },
       false},
  };
  return cases;
}

// Status-only commands: any length word, the status decides.
struct StatusCase {
  const char* name;
  bool quick;
  std::function<std::uint16_t(std::uint32_t handle)> call;
  bool mapped;
};

std::vector<StatusCase> StatusCases() {
  return {
      {"SM_Login", true, [](std::uint32_t h) { return SM_Login(h, kPassword); }, true},
      {"SM_Logout", false, [](std::uint32_t h) { return SM_Logout(h); }, false},
      {"SM_LoadSysCard", false, [](std::uint32_t h) { return SM_LoadSysCard(h, "card"); }, true},
      {"SM_ChangeUserPassword", false, [](std::uint32_t h) { return SM_ChangeUserPassword(h, kPassword, "new-pw"); }, true},
      {"SM_WriteSecureMem", false,
       [](std::uint32_t h) {
         const std::uint8_t data[4] = {1, 2, 3, 4};
         return SM_WriteSecureMem(h, 0, data, 4, kPassword);
       },
       true},
      {"SM_WriteNonVolatile", false,
       [](std::uint32_t h) {
         const std::uint8_t data[4] = {1, 2, 3, 4};
         return SM_WriteNonVolatile(h, 0, data, 4);
       },
       false},
      {"SM_DestroyKey", false, [](std::uint32_t h) { return SM_DestroyKey(h, 0x8000); }, false},
  };
}

std::uint16_t Mapped(std::uint16_t s) { return (s & 0xC063) == 0xC063 ? 9 : s; }

// The non-zero status that goes with a length word: all over the 16-bit
// range, the 0xC063 family included.
std::uint16_t StatusFor(std::uint32_t lw) {
  const std::uint16_t s = static_cast<std::uint16_t>(lw * 40503u + 0xC063u);
  return s == 0 ? 0xC063 : s;
}

bool SweepAll() {
  const char* env = std::getenv("HARDENING_SWEEP");
  return env != nullptr && std::string(env) == "all";
}

// Length words of the sampled sweeps: every 61st, and all within 8 of the
// values the commands require (0 to 2060 covers every required word).
bool Swept(std::uint32_t lw) { return SweepAll() || lw % 61 == 0 || lw <= 2060 || lw >= 0xFFF8; }

class LengthSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = std::make_unique<LeanDevice>(dir_.path(), [this](std::span<const std::uint8_t>, std::uint32_t offered) {
      // The frame fills the whole offer, whatever the length word claims.
      std::vector<std::uint8_t> data(offered >= 4 ? offered - 4 : 0, kDeviceData);
      return ResponseFrame(status_.load(), lengthWord_.load(), data);
    });
    ASSERT_EQ(SM_OpenSecModule(&handle_, 0, 0), SM_OK);
  }
  void TearDown() override {
    SM_CloseSecModule(handle_);
    device_.reset();
  }

  // Runs the call once per length word for `status`; returns the number of
  // failures (the first few are reported).
  void Sweep(const Case& c, bool nonZero) {
    Outputs outputs;
    for (std::size_t size : c.outputs) outputs.push_back(std::make_unique<GuardedBuffer>(size));
    int failures = 0;
    const std::uint64_t before = device_->exchanges();
    std::uint64_t calls = 0;
    for (std::uint32_t lw = 0; lw <= 0xFFFF && failures < 5; ++lw) {
      if (nonZero && !Swept(lw)) continue;
      ++calls;
      for (auto& o : outputs) o->Reset();
      const std::uint16_t status = nonZero ? StatusFor(lw) : 0;
      status_ = status;
      lengthWord_ = static_cast<std::uint16_t>(lw);
      const std::uint16_t result = c.call(handle_, outputs);

      bool intact = true, untouched = true, written = true;
      for (std::size_t i = 0; i < outputs.size(); ++i) {
        intact = intact && outputs[i]->Intact();
        if (i < c.strict) untouched = untouched && outputs[i]->Untouched();
        written = written && outputs[i]->Written() > 0;
      }
      std::string problem;
      if (!intact) problem = "wrote in front of an output";
      if (nonZero) {
        const std::uint16_t expected = c.mapped ? Mapped(status) : status;
        if (result != expected) problem = "returned " + std::to_string(result) + ", not " + std::to_string(expected);
        if (!untouched) problem = "wrote its outputs on a refusal";
      } else {
        switch (c.rule(static_cast<std::uint16_t>(lw))) {
          case Outcome::kWritten:
            if (result != 0 || !written) problem = "returned " + std::to_string(result) + " or wrote nothing";
            break;
          case Outcome::kRefused:
            if (result != SM_E_RESPONSE_LENGTH || !untouched) problem = "returned " + std::to_string(result) + " or wrote";
            break;
          case Outcome::kKept:
            if (result != 0 || !untouched) problem = "returned " + std::to_string(result) + " or wrote";
            break;
          case Outcome::kEither:
            if (!((result == 0 && written) || (result == SM_E_RESPONSE_LENGTH && untouched))) {
              problem = "returned " + std::to_string(result);
            }
            break;
        }
      }
      if (!problem.empty()) {
        ++failures;
        ADD_FAILURE() << c.name << " status " << status << " length word " << lw << ": " << problem;
      }
    }
    // Every call reached the device: a placeholder or an argument check
    // would make the sweep prove nothing.
    EXPECT_GE(device_->exchanges() - before, calls) << c.name << " sent no request";
  }

  void SweepStatus(const StatusCase& c, bool nonZero) {
    int failures = 0;
    for (std::uint32_t lw = 0; lw <= 0xFFFF && failures < 5; ++lw) {
      if (nonZero && !Swept(lw)) continue;
      const std::uint16_t status = nonZero ? StatusFor(lw) : 0;
      status_ = status;
      lengthWord_ = static_cast<std::uint16_t>(lw);
      const std::uint16_t expected = nonZero && c.mapped ? Mapped(status) : status;
      const std::uint16_t result = c.call(handle_);
      if (result != expected) {
        ++failures;
        ADD_FAILURE() << c.name << " status " << status << " length word " << lw << ": returned " << result;
      }
    }
  }

  test::TempDeviceDir dir_;
  std::unique_ptr<LeanDevice> device_;
  std::uint32_t handle_ = 0;
  std::atomic<std::uint16_t> status_{0};
  std::atomic<std::uint16_t> lengthWord_{0};
};

std::string Name(const char* name) {
  std::string out;
  for (const char* p = name; *p != '\0'; ++p) out += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return out;
}

// The cases a run sweeps: one per class, or all with HARDENING_SWEEP=all.
template <typename T>
std::vector<std::size_t> Selected(const std::vector<T>& cases) {
  std::vector<std::size_t> picked;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].quick || SweepAll()) picked.push_back(i);
  }
  return picked;
}

class ResponseSweep : public LengthSweep, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ResponseSweep, EveryLengthWord) {
  const Case c = Cases()[GetParam()];
  Sweep(c, false);
  Sweep(c, true);
}

INSTANTIATE_TEST_SUITE_P(Commands, ResponseSweep, ::testing::ValuesIn(Selected(Cases())),
                         [](const ::testing::TestParamInfo<std::size_t>& param) { return Name(Cases()[param.param].name); });

class StatusSweep : public LengthSweep, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(StatusSweep, EveryLengthWord) {
  const StatusCase c = StatusCases()[GetParam()];
  SweepStatus(c, false);
  SweepStatus(c, true);
}

INSTANTIATE_TEST_SUITE_P(Commands, StatusSweep, ::testing::ValuesIn(Selected(StatusCases())),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                           return Name(StatusCases()[param.param].name);
                         });

}  // namespace
}  // namespace sm::hardening
