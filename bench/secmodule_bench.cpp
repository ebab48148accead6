// secmodule_bench: the library's speed against the limits of its transport
// and of its crypto, measured side by side in one run.
//
//   secmodule_bench [--smoke] [--bulk-bytes=N] [--link-bytes=N] [--latency-us=N]
//                   [--plot-data=FILE] [--smtokend=PATH] [--rawd=PATH]
//                   [--softhsm=PATH] [benchmark flags]
//
// It starts a soft token and the raw baseline service in a private
// directory, runs every benchmark, then prints one table in which each
// figure is a ratio to a limit measured in the same run. --smoke runs each
// benchmark for two iterations over a chunk or two: it checks that every
// path works and says nothing about time. The exit status is 1 when an
// operation failed (a missing SoftHSM2 only skips its rows).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "counting.h"
#include "secmodule/secmodule.h"
#include "softhsm.h"
#include "support.h"

namespace {

using sm::bench::RawClient;
using sm::bench::RawService;
using sm::bench::SoftHsm;
using sm::bench::SoftToken;

constexpr std::size_t kChunk = 2032;
// Frame sizes of the bulk exchanges: an encrypt-update chunk request
// (8-byte header + 2032) and its response (4 + 2032).
constexpr std::size_t kChunkRequest = 2040;
constexpr std::size_t kChunkReply = 2036;
// Echo chunk frames as the link model charges them (6 + 2032, 4 + 2032).
constexpr std::size_t kEchoRequest = 2038;
constexpr std::uint32_t kAes128 = 0x100;
constexpr std::uint32_t kCbc = 1;

struct Options {
  bool smoke = false;
  std::size_t bulkBytes = 64u << 20;
  std::size_t linkBytes = 4u << 20;
  std::uint32_t latencyUs = 500;
  std::string plotData;
  std::string smtokend = SECMODULE_BENCH_SMTOKEND;
  std::string rawd = SECMODULE_BENCH_RAWD;
  std::string softhsm = "/usr/lib/softhsm/libsofthsm2.so";
};

Options g;
SoftToken* gToken = nullptr;
RawService* gRaw = nullptr;
RawService* gPipe = nullptr;  // the echo device with a pipelined link
SoftHsm* gHsm = nullptr;
std::atomic<bool> gFailed{false};  // set from benchmark threads too

// A failure of the thing measured ends the benchmark and fails the run;
// something absent from this machine only skips it.
void Fail(benchmark::State& state, const std::string& what) {
  gFailed = true;
  state.SkipWithError(what.c_str());
}
void Unavailable(benchmark::State& state, const std::string& what) {
  state.SkipWithError(("unavailable: " + what).c_str());
}

std::string Status(const char* call, std::uint16_t rc) { return std::string(call) + " returned " + std::to_string(rc); }

// One module for one benchmark function, logged in when asked.
class Module {
 public:
  // On the soft token, or on the device service whose socket is in
  // `deviceDir` (single-threaded callers only: the device directory is an
  // environment variable, set for the opening and put back).
  explicit Module(bool login, const std::filesystem::path& deviceDir = {}) {
    if (!deviceDir.empty()) setenv("SECMODULE_DEVICE_DIR", deviceDir.c_str(), 1);
    rc_ = SM_OpenSecModule(&handle_, 0, 0);
    if (!deviceDir.empty()) setenv("SECMODULE_DEVICE_DIR", gToken->deviceDir().c_str(), 1);
    if (rc_ == SM_OK && login) rc_ = SM_Login(handle_, SoftToken::kPin);
  }
  ~Module() {
    if (handle_ != 0) SM_CloseSecModule(handle_);
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  // False (after failing the benchmark) when opening or login failed.
  bool Ready(benchmark::State& state) {
    if (rc_ != SM_OK) Fail(state, Status("opening the module", rc_));
    return rc_ == SM_OK;
  }
  std::uint32_t handle() const { return handle_; }

 private:
  std::uint32_t handle_ = 0;
  std::uint16_t rc_ = SM_OK;
};

std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return v;
}

// One extra run of `op` inside a counting window: heap allocations per run,
// and bytes per chunk that went through memcpy/memmove outside the caller's
// buffers (the transport's copy from its socket read buffer into a slot).
// The pipeline's own slot copies are fixed-size copies that the compiler
// inlines, so they never pass through the counted functions.
template <typename Op>
void CountOneRun(benchmark::State& state, Op op, const void* source, const void* destination, std::size_t bytes) {
  sm_count_begin(source, source != nullptr ? bytes : 0, destination, destination != nullptr ? bytes : 0);
  op();
  const sm_count_result r = sm_count_end();
  if (!r.counted) return;
  const double chunks = static_cast<double>(bytes / kChunk);
  state.counters["allocs_per_run"] = static_cast<double>(r.allocations);
  state.counters["transport_copy_per_chunk"] = static_cast<double>(r.other_bytes) / kChunk / chunks;
}

// --- Baselines ---------------------------------------------------------------

void RawPingPong(benchmark::State& state) {
  RawClient client(gRaw->socketPath());
  for (auto _ : state) {
    // The sizes of SM_GetSecModuleStatus: a 4-byte frame out, 8 bytes back.
    if (!client.PingPong(4, 8)) return Fail(state, "raw ping-pong failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// Frames built by hand and sent on the channel of an open module over a
// connection of their own: the soft token's own cost for a request, with
// nothing of the library in the way. The module's login and streams apply,
// since the token keeps them per channel.
class HandFramed {
 public:
  explicit HandFramed(Module& m, const std::filesystem::path& deviceDir = gToken->deviceDir())
      : client_(deviceDir / "trnusb-0") {
    std::uint32_t channel = 0;
    SM_GetDeviceHandle(m.handle(), &channel);
    channel_ = static_cast<std::uint16_t>(channel);
  }
  // A frame: code, channel, then the given words, then `data`.
  std::vector<std::uint8_t> Frame(std::uint16_t code, std::vector<std::uint16_t> words,
                                  const std::vector<std::uint8_t>& data = {}) const {
    std::vector<std::uint8_t> f;
    words.insert(words.begin(), {code, channel_});
    for (std::uint16_t w : words) {
      f.push_back(static_cast<std::uint8_t>(w));
      f.push_back(static_cast<std::uint8_t>(w >> 8));
    }
    f.insert(f.end(), data.begin(), data.end());
    return f;
  }
  // One exchange; true when the token answered status 0.
  bool Exchange(const std::vector<std::uint8_t>& frame, std::size_t outLength) {
    std::span<const std::uint8_t> reply;
    return client_.Exchange(frame.data(), frame.size(), outLength, reply) && reply.size() >= 4 && reply[0] == 0 &&
           reply[1] == 0;
  }
  bool Stream(std::size_t count, const std::vector<std::uint8_t>& frame, std::size_t outLength) {
    return client_.Stream(count, 2, frame.data(), frame.size(), outLength);
  }

 private:
  RawClient client_;
  std::uint16_t channel_ = 0;
};

void TokenPingPong(benchmark::State& state) {
  Module m(false);
  if (!m.Ready(state)) return;
  HandFramed hand(m);
  const std::vector<std::uint8_t> status = hand.Frame(4, {});
  for (auto _ : state) {
    if (!hand.Exchange(status, 8)) return Fail(state, "hand-framed status request failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void RawStream(benchmark::State& state, std::size_t bytes, std::size_t inFlight) {
  RawClient client(gRaw->socketPath());
  const std::size_t chunks = bytes / kChunk;
  for (auto _ : state) {
    if (!client.Stream(chunks, inFlight, nullptr, kChunkRequest, kChunkReply)) return Fail(state, "raw stream failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunks * kChunk));
}

// --- Library: single exchange -----------------------------------------------

void GetSecModuleStatus(benchmark::State& state) {
  Module m(false);
  if (!m.Ready(state)) return;
  std::uint32_t value = 0;
  for (auto _ : state) {
    if (const std::uint16_t rc = SM_GetSecModuleStatus(m.handle(), &value); rc != SM_OK) {
      return Fail(state, Status("SM_GetSecModuleStatus", rc));
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// --- Library: bulk ------------------------------------------------------------

constexpr std::size_t kCountedBytes = 64 * kChunk;

void GenRandom(benchmark::State& state, std::size_t bytes) {
  Module m(false);
  if (!m.Ready(state)) return;
  std::vector<std::uint8_t> out(bytes);
  for (auto _ : state) {
    if (const std::uint16_t rc = SM_GenRandom(m.handle(), out.data(), static_cast<std::uint32_t>(bytes)); rc != SM_OK) {
      return Fail(state, Status("SM_GenRandom", rc));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  const std::size_t counted = std::min(bytes, kCountedBytes);
  CountOneRun(
      state, [&] { SM_GenRandom(m.handle(), out.data(), static_cast<std::uint32_t>(counted)); }, nullptr, out.data(),
      counted);
}

void Commtest(benchmark::State& state, std::size_t bytes) {
  Module m(false);
  if (!m.Ready(state)) return;
  const std::vector<std::uint8_t> in = Pattern(bytes);
  std::vector<std::uint8_t> out(bytes);
  for (auto _ : state) {
    if (const std::uint16_t rc = SM_COMMTEST(m.handle(), in.data(), static_cast<std::uint32_t>(bytes), out.data());
        rc != SM_OK) {
      return Fail(state, Status("SM_COMMTEST", rc));
    }
  }
  if (out != in) return Fail(state, "SM_COMMTEST: the echo differs from the input");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  const std::size_t counted = std::min(bytes, kCountedBytes);
  CountOneRun(
      state, [&] { SM_COMMTEST(m.handle(), in.data(), static_cast<std::uint32_t>(counted), out.data()); }, in.data(),
      out.data(), counted);
}

// An AES-128-CBC stream on a working key generated on the token.
class AesStream {
 public:
  explicit AesStream(Module& m) : m_(m) {
    rc_ = SM_GenerateKey(m.handle(), kAes128, &key_);
    if (rc_ == SM_OK) rc_ = SM_EncryptInit(m.handle(), key_, kCbc);
  }
  ~AesStream() {
    if (key_ != 0) SM_DestroyKey(m_.handle(), key_);
  }
  AesStream(const AesStream&) = delete;
  AesStream& operator=(const AesStream&) = delete;
  bool Ready(benchmark::State& state) {
    if (rc_ != SM_OK) Fail(state, Status("starting the AES stream", rc_));
    return rc_ == SM_OK;
  }

 private:
  Module& m_;
  std::uint32_t key_ = 0;
  std::uint16_t rc_ = SM_OK;
};

void EncryptUpdate(benchmark::State& state, std::size_t bytes) {
  Module m(true);
  if (!m.Ready(state)) return;
  AesStream stream(m);
  if (!stream.Ready(state)) return;
  const std::vector<std::uint8_t> in = Pattern(bytes);
  std::vector<std::uint8_t> out(bytes);
  for (auto _ : state) {
    if (const std::uint16_t rc = SM_EncryptUpdate(m.handle(), in.data(), static_cast<std::uint32_t>(bytes), out.data());
        rc != SM_OK) {
      return Fail(state, Status("SM_EncryptUpdate", rc));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  const std::size_t counted = std::min(bytes, kCountedBytes);
  if (counted % kChunk == 0) {
    CountOneRun(
        state, [&] { SM_EncryptUpdate(m.handle(), in.data(), static_cast<std::uint32_t>(counted), out.data()); },
        in.data(), out.data(), counted);
  }
}

// The same chunk requests, framed by hand and sent two in flight on the
// module's channel: the soft token's ceiling for each bulk operation.
enum class Bulk { kRandom, kEcho, kEncrypt };

void TokenStream(benchmark::State& state, Bulk kind, std::size_t bytes) {
  Module m(kind == Bulk::kEncrypt);
  if (!m.Ready(state)) return;
  std::optional<AesStream> stream;
  if (kind == Bulk::kEncrypt) {
    stream.emplace(m);
    if (!stream->Ready(state)) return;
  }
  HandFramed hand(m);
  const std::vector<std::uint8_t> frame = kind == Bulk::kRandom ? hand.Frame(42, {kChunk / 2, 0})
                                          : kind == Bulk::kEcho ? hand.Frame(44, {kChunk / 2}, Pattern(kChunk))
                                                                : hand.Frame(29, {kChunk / 2, 0}, Pattern(kChunk));
  const std::size_t chunks = bytes / kChunk;
  for (auto _ : state) {
    if (!hand.Stream(chunks, frame, kChunkReply)) return Fail(state, "hand-framed chunk stream failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunks * kChunk));
}

// --- Pipelining under a device-bound link --------------------------------------

struct LinkModel {
  std::string name;     // for the table
  std::string command;  // the soft token's control line, empty for the pipelined device
  double latencyUs;
  double bytesPerSecond;  // 0: free
  bool pipelined() const { return command.empty(); }
  // The model's nominal best for echo chunks with two in flight. Both the
  // soft token's link and the pipelined device overlap the latencies of the
  // two; the soft token's bytes share one link, so a chunk takes the longer
  // of its bytes' time and half of latency plus bytes.
  double BoundBytesPerSecond() const {
    const double bytesUs = bytesPerSecond > 0 ? (kEchoRequest + kChunkReply) * 1e6 / bytesPerSecond : 0;
    const double us = std::max(bytesUs, (latencyUs + bytesUs) / 2);
    return kChunk / (us * 1e-6);
  }
};

std::vector<LinkModel> LinkModels() {
  const std::string us = std::to_string(g.latencyUs);
  return {{"usb-full", "link usb-full", 1000, 1'000'000},
          {"latency-" + us + "us", "link latency " + us, static_cast<double>(g.latencyUs), 0},
          {"pipelined-" + us + "us", "", static_cast<double>(g.latencyUs), 0}};
}

std::filesystem::path LinkDeviceDir(const LinkModel& model) {
  return model.pipelined() ? gPipe->socketPath().parent_path() : gToken->deviceDir();
}

// Sets the soft token's link model for the life of the object.
class LinkSetting {
 public:
  explicit LinkSetting(const LinkModel& model) : set_(!model.pipelined()) {
    if (set_) reply_ = gToken->Control(model.command);
  }
  ~LinkSetting() {
    if (set_) gToken->Control("link off");
  }
  LinkSetting(const LinkSetting&) = delete;
  LinkSetting& operator=(const LinkSetting&) = delete;
  bool Ready(benchmark::State& state) {
    if (set_ && reply_.rfind("ok", 0) != 0) Fail(state, "link model refused: " + reply_);
    return !set_ || reply_.rfind("ok", 0) == 0;
  }

 private:
  bool set_;
  std::string reply_;
};

enum class LinkMode { kOneTransfer, kChunkCalls, kHandFramed };

void LinkTransfer(benchmark::State& state, LinkModel model, LinkMode mode) {
  Module m(false, LinkDeviceDir(model));
  if (!m.Ready(state)) return;
  const std::size_t bytes = g.linkBytes;
  const std::vector<std::uint8_t> in = Pattern(bytes);
  std::vector<std::uint8_t> out(bytes);
  HandFramed hand(m, LinkDeviceDir(model));
  const std::vector<std::uint8_t> frame = hand.Frame(44, {kChunk / 2}, Pattern(kChunk));
  LinkSetting link(model);
  if (!link.Ready(state)) return;
  std::uint16_t rc = SM_OK;
  for (auto _ : state) {
    switch (mode) {
      case LinkMode::kOneTransfer:
        rc = SM_COMMTEST(m.handle(), in.data(), static_cast<std::uint32_t>(bytes), out.data());
        break;
      case LinkMode::kChunkCalls:
        for (std::size_t off = 0; off < bytes && rc == SM_OK; off += kChunk) {
          rc = SM_COMMTEST(m.handle(), in.data() + off, kChunk, out.data() + off);
        }
        break;
      case LinkMode::kHandFramed:
        if (!hand.Stream(bytes / kChunk, frame, kChunkReply)) return Fail(state, "hand-framed stream failed");
        break;
    }
    if (rc != SM_OK) return Fail(state, Status("SM_COMMTEST", rc));
  }
  if (mode != LinkMode::kHandFramed && out != in) return Fail(state, "SM_COMMTEST: the echo differs from the input");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["bound_Bps"] = model.BoundBytesPerSecond();
}

// --- RSA ------------------------------------------------------------------------

std::vector<std::uint8_t> RsaBlock() {
  std::vector<std::uint8_t> block = Pattern(128);
  block[0] = 0;  // below any 1024-bit modulus
  return block;
}

void KeyCalc(benchmark::State& state, bool privateKey) {
  Module m(privateKey);
  if (!m.Ready(state)) return;
  std::uint32_t key = 0;
  if (const std::uint16_t rc = SM_GetBasicKeyHandle(m.handle(), 0, &key); rc != SM_OK) {
    return Fail(state, Status("SM_GetBasicKeyHandle", rc));
  }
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
  if (!m.Ready(state)) return;
  std::uint32_t key = 0;
  if (const std::uint16_t rc = SM_GetBasicKeyHandle(m.handle(), 0, &key); rc != SM_OK) {
    return Fail(state, Status("SM_GetBasicKeyHandle", rc));
  }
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

// --- Scale ------------------------------------------------------------------------

constexpr std::size_t kScaleBytes = 32 * kChunk;

void Scale(benchmark::State& state) {
  Module m(false);  // each thread its own module
  if (!m.Ready(state)) return;
  const std::vector<std::uint8_t> in = Pattern(kScaleBytes);
  std::vector<std::uint8_t> out(kScaleBytes);
  for (auto _ : state) {
    if (const std::uint16_t rc = SM_COMMTEST(m.handle(), in.data(), kScaleBytes, out.data()); rc != SM_OK) {
      return Fail(state, Status("SM_COMMTEST", rc));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kScaleBytes));
}

// --- SoftHSM2 and the matching library calls ---------------------------------------

bool HsmReady(benchmark::State& state) {
  if (gHsm == nullptr || !gHsm->ok()) {
    Unavailable(state, gHsm != nullptr ? gHsm->error() : "softhsm2 not loaded");
    return false;
  }
  return true;
}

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

// --- Transfer-size sweep for the plot ------------------------------------------------

void SweepLibrary(benchmark::State& state, std::size_t chunks, bool twoInFlight) {
  Module m(false);
  if (!m.Ready(state)) return;
  const std::size_t bytes = chunks * kChunk;
  const std::vector<std::uint8_t> in = Pattern(bytes);
  std::vector<std::uint8_t> out(bytes);
  std::uint16_t rc = SM_OK;
  for (auto _ : state) {
    if (twoInFlight) {
      rc = SM_COMMTEST(m.handle(), in.data(), static_cast<std::uint32_t>(bytes), out.data());
    } else {
      for (std::size_t off = 0; off < bytes && rc == SM_OK; off += kChunk) {
        rc = SM_COMMTEST(m.handle(), in.data() + off, kChunk, out.data() + off);
      }
    }
    if (rc != SM_OK) return Fail(state, Status("SM_COMMTEST", rc));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// --- Results and the table ---------------------------------------------------------------

struct Result {
  double secondsPerIteration = 0;
  double bytesPerSecond = 0;
  double itemsPerSecond = 0;
  std::map<std::string, double> counters;
  std::string error;
};
std::map<std::string, Result> gResults;

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions the median stands for the benchmark; it is reported
      // after the repetitions themselves and replaces them.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      Result r;
      if (run.error_occurred) {
        r.error = run.error_message;
      } else if (run.run_type == Run::RT_Aggregate) {
        r.secondsPerIteration = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      } else if (run.iterations > 0) {
        r.secondsPerIteration = run.real_accumulated_time / static_cast<double>(run.iterations);
      }
      for (const auto& [name, counter] : run.counters) r.counters[name] = counter.value;
      if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) r.bytesPerSecond = it->second;
      if (auto it = run.counters.find("items_per_second"); it != run.counters.end()) r.itemsPerSecond = it->second;
      // Keyed by the registered name (plus the thread count), without the
      // iteration and time-type suffixes the library appends.
      std::string key = run.run_name.function_name;
      if (!run.run_name.threads.empty()) key += "/" + run.run_name.threads;
      gResults[key] = r;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

const Result* Find(const std::string& name) {
  auto it = gResults.find(name);
  return it == gResults.end() || !it->second.error.empty() ? nullptr : &it->second;
}

std::string Rate(double bytesPerSecond) {
  char s[32];
  std::snprintf(s, sizeof s, "%.1f MB/s", bytesPerSecond / 1e6);
  return s;
}
std::string Micros(double seconds) {
  char s[32];
  std::snprintf(s, sizeof s, "%.2f us", seconds * 1e6);
  return s;
}
std::string Ops(double perSecond) {
  char s[32];
  std::snprintf(s, sizeof s, "%.0f /s", perSecond);
  return s;
}

void Row(const std::string& figure, const std::string& measured, const std::string& limit, double ratio,
         const std::string& goal, std::optional<bool> met) {
  char r[16];
  std::snprintf(r, sizeof r, "%.2f", ratio);
  std::printf("| %-50s | %-15s | %-34s | %6s | %-7s | %-4s |\n", figure.c_str(), measured.c_str(), limit.c_str(), r,
              goal.c_str(), met ? (*met ? "yes" : "no") : "-");
}
void Missing(const std::string& figure, const std::string& why) {
  std::printf("| %-50s | %-15s | %-34s | %6s | %-7s | %-4s |\n", figure.c_str(), "n/a", why.c_str(), "-", "-", "-");
}

// Throughput row: measured / limit, goal a minimum ratio.
void ThroughputRow(const std::string& figure, const std::string& name, const std::string& limitName,
                   const std::string& limitLabel, double goal) {
  const Result* m = Find(name);
  const Result* l = Find(limitName);
  if (m == nullptr || l == nullptr || l->bytesPerSecond <= 0) return Missing(figure, "not measured");
  const double ratio = m->bytesPerSecond / l->bytesPerSecond;
  char goalText[16];
  std::snprintf(goalText, sizeof goalText, ">= %.2f", goal);
  Row(figure, Rate(m->bytesPerSecond), limitLabel + " " + Rate(l->bytesPerSecond), ratio, goal > 0 ? goalText : "",
      goal > 0 ? std::optional<bool>(ratio >= goal) : std::nullopt);
}

// Operations row: measured rate / limit rate.
void OpsRow(const std::string& figure, const std::string& name, const std::string& limitName,
            const std::string& limitLabel, double goal) {
  const Result* m = Find(name);
  const Result* l = Find(limitName);
  if (m == nullptr || l == nullptr || l->itemsPerSecond <= 0) return Missing(figure, "not measured");
  const double ratio = m->itemsPerSecond / l->itemsPerSecond;
  char goalText[16];
  std::snprintf(goalText, sizeof goalText, ">= %.2f", goal);
  Row(figure, Ops(m->itemsPerSecond), limitLabel + " " + Ops(l->itemsPerSecond), ratio, goal > 0 ? goalText : "",
      goal > 0 ? std::optional<bool>(ratio >= goal) : std::nullopt);
}

std::string BulkName(const char* op) { return std::string("bulk/") + op + "/" + std::to_string(g.bulkBytes); }
std::string TokenStreamName(const char* op) {
  return std::string("baseline/hand_framed/") + op + "/" + std::to_string(g.bulkBytes);
}
std::string RawStreamName(std::size_t bytes, int inFlight) {
  return "baseline/raw_stream/" + std::to_string(bytes) + "/in_flight:" + std::to_string(inFlight);
}
std::string LinkName(const LinkModel& model, LinkMode mode) {
  return "link/" + model.name +
         (mode == LinkMode::kOneTransfer ? "/one_transfer"
          : mode == LinkMode::kChunkCalls ? "/2032_byte_calls"
                                          : "/hand_framed_two_in_flight");
}
std::string ScaleName(int threads) { return "scale/SM_COMMTEST/threads:" + std::to_string(threads); }
std::string SweepName(const char* kind, std::size_t chunks) {
  return std::string("sweep/") + kind + "/" + std::to_string(chunks * kChunk);
}
std::vector<std::size_t> SweepChunks() {
  if (g.smoke) return {1, 2};
  return {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024};
}

void PrintTable() {
  std::printf("\n| %-50s | %-15s | %-34s | %6s | %-7s | %-4s |\n", "figure", "measured", "limit (same run)", "ratio",
              "goal", "met");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(52, '-').c_str(), std::string(17, '-').c_str(),
              std::string(36, '-').c_str(), std::string(8, '-').c_str(), std::string(9, '-').c_str(),
              std::string(6, '-').c_str());

  // 1. Per-call overhead: a time ratio, the goal a maximum.
  const Result* status = Find("overhead/SM_GetSecModuleStatus");
  const Result* raw = Find("baseline/raw_ping_pong");
  const Result* token = Find("baseline/hand_framed_ping_pong");
  if (status != nullptr && raw != nullptr) {
    const double ratio = status->secondsPerIteration / raw->secondsPerIteration;
    Row("1 per call: SM_GetSecModuleStatus", Micros(status->secondsPerIteration),
        "raw ping-pong " + Micros(raw->secondsPerIteration), ratio, "<= 1.25", ratio <= 1.25);
  } else {
    Missing("1 per call: SM_GetSecModuleStatus", "not measured");
  }
  if (status != nullptr && token != nullptr && raw != nullptr) {
    Row("  same frame, hand-framed to the soft token", Micros(token->secondsPerIteration),
        "raw ping-pong " + Micros(raw->secondsPerIteration), token->secondsPerIteration / raw->secondsPerIteration, "",
        std::nullopt);
    Row("  library alone: SM_ call / hand-framed", Micros(status->secondsPerIteration),
        "hand-framed " + Micros(token->secondsPerIteration), status->secondsPerIteration / token->secondsPerIteration,
        "", std::nullopt);
  }

  // 2. Bulk throughput against the raw two-in-flight stream.
  const std::string stream = RawStreamName(g.bulkBytes, 2);
  for (const auto& [op, goal] : {std::pair<const char*, double>{"SM_GenRandom", 0.85}, {"SM_COMMTEST", 0.85},
                                 {"SM_EncryptUpdate", 0.80}}) {
    ThroughputRow(std::string("2 bulk: ") + op, BulkName(op), stream, "raw 2-in-flight", goal);
    ThroughputRow("  token alone: hand-framed / raw", TokenStreamName(op), stream, "raw 2-in-flight", 0);
    ThroughputRow("  library alone: SM_ call / hand-framed", BulkName(op), TokenStreamName(op), "hand-framed", 0);
  }
  ThroughputRow("  raw stream, one in flight", RawStreamName(g.bulkBytes, 1), stream, "raw 2-in-flight", 0);

  // 3. Pipelining under the link models.
  for (const LinkModel& model : LinkModels()) {
    const Result* one = Find(LinkName(model, LinkMode::kOneTransfer));
    const Result* calls = Find(LinkName(model, LinkMode::kChunkCalls));
    const Result* hand = Find(LinkName(model, LinkMode::kHandFramed));
    const std::string figure = "3 link " + model.name + ": one transfer";
    if (one == nullptr || calls == nullptr || hand == nullptr) {
      Missing(figure, "not measured");
      continue;
    }
    const double ratio = one->bytesPerSecond / calls->bytesPerSecond;
    Row(figure + " / calls", Rate(one->bytesPerSecond), "2032-byte calls " + Rate(calls->bytesPerSecond), ratio,
        ">= 1.90", ratio >= 1.9);
    const double bound = hand->bytesPerSecond;
    Row(figure + " / link bound", Rate(one->bytesPerSecond), "hand-framed 2-in-flight " + Rate(bound),
        one->bytesPerSecond / bound, ">= 0.95", one->bytesPerSecond / bound >= 0.95);
    Row("  link bound measured / nominal", Rate(bound), "nominal " + Rate(model.BoundBytesPerSecond()),
        bound / model.BoundBytesPerSecond(), "", std::nullopt);
  }

  // 4. RSA against OpenSSL in this process.
  OpsRow("4 RSA: SM_PrivateKeyCalc", "rsa/SM_PrivateKeyCalc", "rsa/openssl_private_1024", "OpenSSL", 0.75);
  OpsRow("  token alone: hand-framed private / OpenSSL", "rsa/hand_framed_private", "rsa/openssl_private_1024",
         "OpenSSL", 0);
  OpsRow("  library alone: SM_PrivateKeyCalc / hand-framed", "rsa/SM_PrivateKeyCalc", "rsa/hand_framed_private",
         "hand-framed", 0);
  OpsRow("4 RSA: SM_PublicKeyCalc", "rsa/SM_PublicKeyCalc", "rsa/openssl_public_1024", "OpenSSL", 0);
  OpsRow("  library alone: SM_PublicKeyCalc / hand-framed", "rsa/SM_PublicKeyCalc", "rsa/hand_framed_public",
         "hand-framed", 0);

  // 5. Allocations and copies per bulk run (counted, the limits are 0 and 1).
  for (const char* op : {"SM_GenRandom", "SM_COMMTEST", "SM_EncryptUpdate"}) {
    const Result* r = Find(BulkName(op));
    if (r == nullptr || r->counters.count("allocs_per_run") == 0) {
      Missing(std::string("5 allocations per run: ") + op, "not measured");
      continue;
    }
    const double allocs = r->counters.at("allocs_per_run");
    Row(std::string("5 allocations per run: ") + op, std::to_string(static_cast<long>(allocs)), "0", allocs, "0",
        allocs == 0);
    // Not a time: a bulk run that allocates is a fault, in the smoke run too.
    if (allocs != 0) {
      std::fprintf(stderr, "secmodule_bench: %s allocated %.0f time(s) in one bulk run\n", op, allocs);
      gFailed = true;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.2f chunks", r->counters.at("transport_copy_per_chunk"));
    Row(std::string("5 transport copies per chunk: ") + op, text, "socket buffer to slot: 1",
        r->counters.at("transport_copy_per_chunk"), "", std::nullopt);
  }

  // 6. Scale: each thread count against one thread.
  const Result* single = Find(ScaleName(1));
  for (int threads : {1, 2, 4, 8}) {
    const Result* r = Find(ScaleName(threads));
    const std::string figure = "6 scale: " + std::to_string(threads) + " thread(s), own modules";
    if (r == nullptr || single == nullptr) {
      Missing(figure, "not measured");
      continue;
    }
    Row(figure, Rate(r->bytesPerSecond), "1 thread " + Rate(single->bytesPerSecond),
        r->bytesPerSecond / single->bytesPerSecond, "no fall", std::nullopt);
  }

  // SoftHSM2 for the matching operations: secmodule / SoftHSM2.
  ThroughputRow("SoftHSM2: AES-CBC 2032-byte updates", "match/SM_EncryptUpdate_2032", "match/softhsm2_aes_cbc_2032",
                "SoftHSM2", 0);
  OpsRow("SoftHSM2: RSA-1024 raw private", "rsa/SM_PrivateKeyCalc", "match/softhsm2_rsa_private_1024", "SoftHSM2", 0);
  OpsRow("SoftHSM2: RSA-1024 raw public", "rsa/SM_PublicKeyCalc", "match/softhsm2_rsa_public_1024", "SoftHSM2", 0);
  OpsRow("SoftHSM2: 16 random bytes", "match/SM_GenRandom_16", "match/softhsm2_random_16", "SoftHSM2", 0);
  std::fflush(stdout);
}

void WritePlotData() {
  std::ofstream out(g.plotData);
  out << "# bytes  library_two_in_flight  library_one_in_flight  raw_two_in_flight  raw_one_in_flight  (MB/s)\n";
  for (std::size_t chunks : SweepChunks()) {
    out << chunks * kChunk;
    for (const char* kind : {"library_two_in_flight", "library_one_in_flight", "raw_two_in_flight", "raw_one_in_flight"}) {
      const Result* r = Find(SweepName(kind, chunks));
      out << ' ' << (r != nullptr ? r->bytesPerSecond / 1e6 : 0.0);
    }
    out << '\n';
  }
}

// --- Registration ----------------------------------------------------------------------

void Register() {
  std::vector<benchmark::internal::Benchmark*> all;
  auto add = [&](const std::string& name, auto&& fn) {
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name.c_str(), fn);
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
    all.push_back(b);
    return b;
  };
  add("baseline/raw_ping_pong", RawPingPong);
  add("baseline/hand_framed_ping_pong", TokenPingPong);
  add("overhead/SM_GetSecModuleStatus", GetSecModuleStatus);

  for (int inFlight : {1, 2}) {
    add(RawStreamName(g.bulkBytes, inFlight), [inFlight](benchmark::State& s) { RawStream(s, g.bulkBytes, inFlight); });
  }
  add(TokenStreamName("SM_GenRandom"), [](benchmark::State& s) { TokenStream(s, Bulk::kRandom, g.bulkBytes); });
  add(TokenStreamName("SM_COMMTEST"), [](benchmark::State& s) { TokenStream(s, Bulk::kEcho, g.bulkBytes); });
  add(TokenStreamName("SM_EncryptUpdate"), [](benchmark::State& s) { TokenStream(s, Bulk::kEncrypt, g.bulkBytes); });
  add(BulkName("SM_GenRandom"), [](benchmark::State& s) { GenRandom(s, g.bulkBytes); });
  add(BulkName("SM_COMMTEST"), [](benchmark::State& s) { Commtest(s, g.bulkBytes); });
  add(BulkName("SM_EncryptUpdate"), [](benchmark::State& s) { EncryptUpdate(s, g.bulkBytes); });

  for (const LinkModel& model : LinkModels()) {
    for (LinkMode mode : {LinkMode::kOneTransfer, LinkMode::kChunkCalls, LinkMode::kHandFramed}) {
      auto* b = add(LinkName(model, mode), [model, mode](benchmark::State& s) { LinkTransfer(s, model, mode); });
      // A device-bound transfer varies little and takes long: one timing.
      if (!g.smoke) b->Iterations(model.bytesPerSecond > 0 ? 1 : 3)->Repetitions(1);
    }
  }

  add("rsa/SM_PrivateKeyCalc", [](benchmark::State& s) { KeyCalc(s, true); });
  add("rsa/SM_PublicKeyCalc", [](benchmark::State& s) { KeyCalc(s, false); });
  add("rsa/hand_framed_private", [](benchmark::State& s) { TokenKeyCalc(s, true); });
  add("rsa/hand_framed_public", [](benchmark::State& s) { TokenKeyCalc(s, false); });
  add("rsa/openssl_private_1024", [](benchmark::State& s) { OpenSslRsa(s, true); });
  add("rsa/openssl_public_1024", [](benchmark::State& s) { OpenSslRsa(s, false); });

  for (int threads : {1, 2, 4, 8}) {
    add("scale/SM_COMMTEST", Scale)->Threads(threads);
  }

  add("match/SM_EncryptUpdate_2032", [](benchmark::State& s) { EncryptUpdate(s, kChunk); });
  add("match/softhsm2_aes_cbc_2032", HsmAes);
  add("match/softhsm2_rsa_private_1024", [](benchmark::State& s) { HsmRsa(s, true); });
  add("match/softhsm2_rsa_public_1024", [](benchmark::State& s) { HsmRsa(s, false); });
  add("match/SM_GenRandom_16", Random16);
  add("match/softhsm2_random_16", HsmRandom);

  for (std::size_t chunks : SweepChunks()) {
    add(SweepName("library_two_in_flight", chunks), [chunks](benchmark::State& s) { SweepLibrary(s, chunks, true); });
    add(SweepName("library_one_in_flight", chunks), [chunks](benchmark::State& s) { SweepLibrary(s, chunks, false); });
    add(SweepName("raw_two_in_flight", chunks), [chunks](benchmark::State& s) { RawStream(s, chunks * kChunk, 2); });
    add(SweepName("raw_one_in_flight", chunks), [chunks](benchmark::State& s) { RawStream(s, chunks * kChunk, 1); });
  }

  if (g.smoke) {
    for (auto* b : all) b->Iterations(2);
  }
}

bool TakeOption(const std::string& arg, const char* name, std::string& value) {
  const std::string prefix = std::string(name) + "=";
  if (arg.rfind(prefix, 0) != 0) return false;
  value = arg.substr(prefix.size());
  return true;
}

// Leaves the benchmark library's own flags in argv.
void ParseOptions(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string v;
    if (arg == "--smoke") {
      g.smoke = true;
    } else if (TakeOption(arg, "--bulk-bytes", v)) {
      g.bulkBytes = std::stoul(v);
    } else if (TakeOption(arg, "--link-bytes", v)) {
      g.linkBytes = std::stoul(v);
    } else if (TakeOption(arg, "--latency-us", v)) {
      g.latencyUs = static_cast<std::uint32_t>(std::stoul(v));
    } else if (TakeOption(arg, "--plot-data", v)) {
      g.plotData = v;
    } else if (TakeOption(arg, "--smtokend", v)) {
      g.smtokend = v;
    } else if (TakeOption(arg, "--rawd", v)) {
      g.rawd = v;
    } else if (TakeOption(arg, "--softhsm", v)) {
      g.softhsm = v;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (g.smoke) {
    g.bulkBytes = 4 * kChunk;
    g.linkBytes = 2 * kChunk;
    g.latencyUs = 100;
  }
  // Whole chunks only: the figures compare chunk streams.
  g.bulkBytes = std::max(kChunk, g.bulkBytes / kChunk * kChunk);
  g.linkBytes = std::max(kChunk, g.linkBytes / kChunk * kChunk);
}

}  // namespace

int main(int argc, char** argv) {
  ParseOptions(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  try {
    sm::bench::PrivateDir root("secmodule-bench");
    // Before any thread starts: the soft token sets SECMODULE_DEVICE_DIR.
    SoftToken token(g.smtokend, root.path());
    RawService raw(g.rawd, root.path() / "raw.sock");
    std::filesystem::create_directories(root.path() / "pipe");
    RawService pipe(g.rawd, root.path() / "pipe" / "trnusb-0", g.latencyUs);
    std::unique_ptr<SoftHsm> hsm;
    if (std::filesystem::exists(g.softhsm)) {
      std::filesystem::create_directories(root.path() / "softhsm");
      hsm = std::make_unique<SoftHsm>(g.softhsm, root.path() / "softhsm");
      if (!hsm->ok()) std::fprintf(stderr, "%s\n", hsm->error().c_str());
    }
    gToken = &token;
    gRaw = &raw;
    gPipe = &pipe;
    gHsm = hsm.get();
    Register();
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintTable();
    if (!g.plotData.empty()) WritePlotData();
    gHsm = nullptr;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "secmodule_bench: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return gFailed ? 1 : 0;
}
