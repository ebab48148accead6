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

// OpenSSL's raw RSA-1024 in this process: one key, one context, no padding.
void OpenSslRsa(benchmark::State& state, bool privateKey) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(1024), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr, EVP_PKEY_CTX_free);
  if (!ctx || (privateKey ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get())) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0) {
    return Fail(state, "OpenSSL RSA set-up failed");
  }
  const std::vector<std::uint8_t> in = RsaBlock();
  std::uint8_t out[128];
  for (auto _ : state) {
    std::size_t length = sizeof out;
    const int ok = privateKey ? EVP_PKEY_sign(ctx.get(), out, &length, in.data(), in.size())
                              : EVP_PKEY_encrypt(ctx.get(), out, &length, in.data(), in.size());
    if (ok <= 0) return Fail(state, "OpenSSL RSA operation failed");
  }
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
