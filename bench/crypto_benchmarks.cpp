// The benchmarks of the crypto: RSA through the library, by hand and in
// OpenSSL, and SoftHSM2 for the operations that match the token's.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "benchmarks.h"
#include "rig.h"
#include "secmodule/secmodule.h"

namespace sm::bench {
namespace {

bool HsmReady(benchmark::State& state) {
  if (gHsm == nullptr || !gHsm->ok()) {
    Unavailable(state, gHsm != nullptr ? gHsm->error() : "softhsm2 not loaded");
    return false;
  }
  return true;
}

// The module's basic key 0; false (after failing the benchmark) when the
// module is not ready or the key cannot be had.
bool BasicKey(benchmark::State& state, Module& m, std::uint32_t& key) {
  if (!m.Ready(state)) return false;
  if (const std::uint16_t rc = SM_GetBasicKeyHandle(m.handle(), 0, &key); rc != SM_OK) {
    Fail(state, Status("SM_GetBasicKeyHandle", rc));
    return false;
  }
  return true;
}

}  // namespace

// --- RSA ------------------------------------------------------------------------

void KeyCalc(benchmark::State& state, bool privateKey) {
  Module m(privateKey);
  std::uint32_t key = 0;
  if (!BasicKey(state, m, key)) return;
  const std::vector<std::uint8_t> in = RsaBlock();
  std::uint8_t out[128];
  for (auto _ : state) {
    const std::uint16_t rc = privateKey ? SM_PrivateKeyCalc(m.handle(), key, in.data(), out)
                                        : SM_PublicKeyCalc(m.handle(), key, in.data(), out);
    if (rc != SM_OK) return Fail(state, Status(privateKey ? "SM_PrivateKeyCalc" : "SM_PublicKeyCalc", rc));
  }
  state.SetItemsProcessed(state.iterations());
}

// The same key calculation framed by hand on the module's channel.
void TokenKeyCalc(benchmark::State& state, bool privateKey) {
  Module m(privateKey);
  std::uint32_t key = 0;
  if (!BasicKey(state, m, key)) return;
  HandFramed hand(m);
  const std::vector<std::uint8_t> frame =
      hand.Frame(privateKey ? 41 : 40, {static_cast<std::uint16_t>(key)}, RsaBlock());
  for (auto _ : state) {
    if (!hand.Exchange(frame, 132)) return Fail(state, "hand-framed key calculation failed");
  }
  state.SetItemsProcessed(state.iterations());
}

namespace {

// OpenSSL's raw RSA-1024 in this process: one key, one context, no padding.
class OpenSslRaw {
 public:
  explicit OpenSslRaw(bool privateKey)
      : privateKey_(privateKey),
        key_(EVP_RSA_gen(1024), EVP_PKEY_free),
        ctx_(key_ ? EVP_PKEY_CTX_new(key_.get(), nullptr) : nullptr, EVP_PKEY_CTX_free) {
    ready_ = ctx_ && (privateKey ? EVP_PKEY_sign_init(ctx_.get()) : EVP_PKEY_encrypt_init(ctx_.get())) > 0 &&
             EVP_PKEY_CTX_set_rsa_padding(ctx_.get(), RSA_NO_PADDING) > 0;
  }
  bool ready() const { return ready_; }
  // One operation on a 128-byte block.
  bool Run(const std::uint8_t* in, std::uint8_t* out) {
    std::size_t length = 128;
    return (privateKey_ ? EVP_PKEY_sign(ctx_.get(), out, &length, in, 128)
                        : EVP_PKEY_encrypt(ctx_.get(), out, &length, in, 128)) > 0;
  }

 private:
  bool privateKey_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx_;
  bool ready_ = false;
};

// The sizes of a key calculation's frames: code, channel and key handle
// before the block; the status and length words before the result.
constexpr std::size_t kKeyCalcRequest = 6 + 128;
constexpr std::size_t kKeyCalcReply = 4 + 128;

}  // namespace

void OpenSslRsa(benchmark::State& state, bool privateKey) {
  OpenSslRaw rsa(privateKey);
  if (!rsa.ready()) return Fail(state, "OpenSSL RSA set-up failed");
  const std::vector<std::uint8_t> in = RsaBlock();
  std::uint8_t out[128];
  for (auto _ : state) {
    if (!rsa.Run(in.data(), out)) return Fail(state, "OpenSSL RSA operation failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// The private key calculation against its bound, side by side (TimeRotated,
// rig.h): SM_PrivateKeyCalc, the same frame hand-framed to the soft token,
// OpenSSL's own private operation in this process and a raw ping-pong of
// the calculation's frame sizes. The bound is what a token that added
// nothing to OpenSSL but one round trip would take: OpenSSL's time plus the
// ping-pong's. Counters are throughput ratios against it (higher is better).
void PairedRsaPrivate(benchmark::State& state) {
  Module m(true);
  std::uint32_t key = 0;
  if (!BasicKey(state, m, key)) return;
  HandFramed hand(m);
  RawClient raw(gRaw->socketPath());
  OpenSslRaw rsa(true);
  if (!rsa.ready()) return Fail(state, "OpenSSL RSA set-up failed");
  const std::vector<std::uint8_t> in = RsaBlock();
  const std::vector<std::uint8_t> frame = hand.Frame(41, {static_cast<std::uint16_t>(key)}, in);
  std::uint8_t out[128];
  double total[4] = {};
  std::size_t round = 0;
  for (auto _ : state) {
    const bool ok = TimeRotated(4, round++, total, [&](std::size_t k) {
      switch (k) {
        case 0: return SM_PrivateKeyCalc(m.handle(), key, in.data(), out) == SM_OK;
        case 1: return hand.Exchange(frame, kKeyCalcReply);
        case 2: return rsa.Run(in.data(), out);
        default: return raw.PingPong(kKeyCalcRequest, kKeyCalcReply);
      }
    });
    if (!ok) return Fail(state, "paired RSA round failed");
  }
  if (total[0] <= 0 || total[1] <= 0 || total[3] <= 0) return;
  const double bound = total[2] + total[3];
  state.counters["library_over_bound"] = bound / total[0];
  state.counters["hand_over_bound"] = bound / total[1];
  state.counters["library_over_hand"] = total[1] / total[0];
  // The parts of the bound, per operation, for the reader.
  const double rounds = static_cast<double>(round);
  state.counters["openssl_us"] = total[2] / rounds * 1e6;
  state.counters["ping_pong_us"] = total[3] / rounds * 1e6;
  state.SetItemsProcessed(state.iterations());
}

// --- SoftHSM2 and the matching library calls ---------------------------------------

void HsmAes(benchmark::State& state) {
  if (!HsmReady(state)) return;
  const std::vector<std::uint8_t> in = Pattern(kChunk);
  std::vector<std::uint8_t> out(kChunk);
  if (!gHsm->EncryptInit()) return Fail(state, gHsm->error());
  for (auto _ : state) {
    if (!gHsm->EncryptUpdate(in.data(), kChunk, out.data())) return Fail(state, gHsm->error());
  }
  gHsm->EncryptEnd();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

void HsmRsa(benchmark::State& state, bool privateKey) {
  if (!HsmReady(state)) return;
  const std::vector<std::uint8_t> in = RsaBlock();
  std::uint8_t out[128];
  for (auto _ : state) {
    if (!(privateKey ? gHsm->RsaPrivate(in.data(), out) : gHsm->RsaPublic(in.data(), out))) {
      return Fail(state, gHsm->error());
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void HsmRandom(benchmark::State& state) {
  if (!HsmReady(state)) return;
  std::uint8_t out[16];
  for (auto _ : state) {
    if (!gHsm->Random(out, sizeof out)) return Fail(state, gHsm->error());
  }
  state.SetItemsProcessed(state.iterations());
}

void Random16(benchmark::State& state) {
  Module m(false);
  if (!m.Ready(state)) return;
  std::uint8_t out[16];
  for (auto _ : state) {
    if (const std::uint16_t rc = SM_GenRandom(m.handle(), out, sizeof out); rc != SM_OK) {
      return Fail(state, Status("SM_GenRandom", rc));
    }
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace sm::bench
