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
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chunk_size.h"
#include "counting.h"
#include "results.h"
#include "secmodule/secmodule.h"
#include "softhsm.h"
#include "support.h"

namespace {

using sm::bench::RawClient;
using sm::bench::RawService;
using sm::bench::SoftHsm;
using sm::bench::SoftToken;

constexpr std::size_t kChunk = sm::kChunkSize;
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

using sm::bench::CountSwitches;
using sm::bench::ThreadContextSwitches;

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
  // A bulk run of `count` chunks two in flight (RawClient::Frames).
  bool Frames(std::size_t count, const std::vector<std::uint8_t>& header, std::uint16_t step,
              const std::uint8_t* source, std::uint8_t* destination, std::size_t replyBody) {
    return client_.Frames(count, 2, header, step, source, kChunk, destination, replyBody);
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
  const long before = ThreadContextSwitches();
  for (auto _ : state) {
    if (!hand.Exchange(status, 8)) return Fail(state, "hand-framed status request failed");
  }
  CountSwitches(state, before);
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
  const long before = ThreadContextSwitches();
  for (auto _ : state) {
    if (const std::uint16_t rc = SM_GetSecModuleStatus(m.handle(), &value); rc != SM_OK) {
      return Fail(state, Status("SM_GetSecModuleStatus", rc));
    }
  }
  CountSwitches(state, before);
  state.SetItemsProcessed(state.iterations());
}

// --- Library: bulk ------------------------------------------------------------

constexpr std::size_t kCountedBytes = 64 * kChunk;
// The application area's word address and its whole chunks (16046 bytes).
constexpr std::uint16_t kApplicationArea = 0x50A8;
constexpr std::size_t kNonVolatileChunks = 7;

// An AES-128-CBC working key generated on the token and a stream begun on
// it in one direction.
class AesStream {
 public:
  explicit AesStream(Module& m, bool encrypt = true) : m_(m) {
    rc_ = SM_GenerateKey(m.handle(), kAes128, &key_);
    if (rc_ == SM_OK) rc_ = encrypt ? SM_EncryptInit(m.handle(), key_, kCbc) : SM_DecryptInit(m.handle(), key_, kCbc);
  }
  ~AesStream() {
    if (key_ != 0) SM_DestroyKey(m_.handle(), key_);
  }
  AesStream(const AesStream&) = delete;
  AesStream& operator=(const AesStream&) = delete;
  std::uint32_t key() const { return key_; }
  std::uint16_t rc() const { return rc_; }
  bool Ready(benchmark::State& state) {
    if (rc_ != SM_OK) Fail(state, Status("starting the AES stream", rc_));
    return rc_ == SM_OK;
  }

 private:
  Module& m_;
  std::uint32_t key_ = 0;
  std::uint16_t rc_ = SM_OK;
};

// Every library call that streams whole chunks through the BulkPipeline,
// with the chunk header it sends: what the hand-framed baseline sends too.
enum class Stream { kNone, kEncrypt, kDecrypt, kMac, kHash };
struct BulkUser {
  const char* name;
  std::uint16_t code;
  bool fourthWord;    // the header carries a fourth word
  bool nonVolatile;   // the fourth word is the word address, stepping by a chunk
  bool sends;         // a request carries its chunk
  bool receives;      // a reply carries its chunk
  bool login;
  Stream stream;
};
constexpr BulkUser kBulkUsers[] = {
    {"SM_GenRandom", 42, true, false, false, true, false, Stream::kNone},
    {"SM_COMMTEST", 44, false, false, true, true, false, Stream::kNone},
    {"SM_EncryptUpdate", 29, true, false, true, true, true, Stream::kEncrypt},
    {"SM_DecryptUpdate", 32, true, false, true, true, true, Stream::kDecrypt},
    {"SM_MacUpdate", 38, true, false, true, false, true, Stream::kMac},
    {"SM_HashUpdate", 35, false, false, true, false, false, Stream::kHash},
    {"SM_WriteNonVolatile", 8, true, true, true, false, true, Stream::kNone},
    {"SM_ReadNonVolatile", 9, true, true, false, true, false, Stream::kNone},
};
const BulkUser& User(const char* name) {
  for (const BulkUser& u : kBulkUsers) {
    if (std::strcmp(u.name, name) == 0) return u;
  }
  std::abort();
}

// Bytes of one call: the run's size, or the application area's whole chunks.
std::size_t BulkBytes(const BulkUser& u) { return u.nonVolatile ? kNonVolatileChunks * kChunk : g.bulkBytes; }

// The stream a user's calls feed, begun on the module for the life of the
// object; the token keeps it per channel, so hand-framed requests on the
// module's channel feed it too.
class BulkSetup {
 public:
  BulkSetup(Module& m, const BulkUser& u) {
    switch (u.stream) {
      case Stream::kNone: break;
      case Stream::kEncrypt:
      case Stream::kDecrypt:
        aes_.emplace(m, u.stream == Stream::kEncrypt);
        rc_ = aes_->rc();
        break;
      case Stream::kMac:
        aes_.emplace(m, true);
        rc_ = aes_->rc() == SM_OK ? SM_MacInit(m.handle(), aes_->key()) : aes_->rc();
        break;
      case Stream::kHash: {
        std::uint8_t initial[32] = {};
        rc_ = SM_HashInit(m.handle(), initial, 1);
        break;
      }
    }
  }
  bool Ready(benchmark::State& state) {
    if (rc_ != SM_OK) Fail(state, Status("starting the stream", rc_));
    return rc_ == SM_OK;
  }

 private:
  std::optional<AesStream> aes_;
  std::uint16_t rc_ = SM_OK;
};

std::uint16_t CallBulk(const BulkUser& u, std::uint32_t h, const std::uint8_t* in, std::size_t bytes,
                       std::uint8_t* out) {
  const auto n = static_cast<std::uint32_t>(bytes);
  switch (u.code) {
    case 42: return SM_GenRandom(h, out, n);
    case 44: return SM_COMMTEST(h, in, n, out);
    case 29: return SM_EncryptUpdate(h, in, n, out);
    case 32: return SM_DecryptUpdate(h, in, n, out);
    case 38: return SM_MacUpdate(h, in, n);
    case 35: return SM_HashUpdate(h, in, n);
    case 8: return SM_WriteNonVolatile(h, 0, in, n);
    case 9: return SM_ReadNonVolatile(h, 0, out, n);
  }
  return SM_E_NOT_OPEN;
}

// One library call of `bytes` (whole chunks) per iteration.
void LibraryBulk(benchmark::State& state, const BulkUser& u, std::size_t bytes) {
  Module m(u.login);
  if (!m.Ready(state)) return;
  BulkSetup setup(m, u);
  if (!setup.Ready(state)) return;
  const std::vector<std::uint8_t> in = Pattern(bytes);
  std::vector<std::uint8_t> out(bytes);
  const long before = ThreadContextSwitches();
  for (auto _ : state) {
    if (const std::uint16_t rc = CallBulk(u, m.handle(), in.data(), bytes, out.data()); rc != SM_OK) {
      return Fail(state, Status(u.name, rc));
    }
  }
  CountSwitches(state, before);
  if (u.code == 44 && out != in) return Fail(state, "SM_COMMTEST: the echo differs from the input");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  const std::size_t counted = std::min(bytes, kCountedBytes);
  CountOneRun(
      state, [&] { CallBulk(u, m.handle(), in.data(), counted, out.data()); }, u.sends ? in.data() : nullptr,
      u.receives ? out.data() : nullptr, counted);
}

// A bulk user's chunk requests framed by hand, with the chunk header the
// library builds for it, sent two in flight on the module's channel from the
// caller's buffers, each reply's data copied to the caller's output as the
// library does.
class HandFramedUser {
 public:
  HandFramedUser(HandFramed& hand, const BulkUser& u) : hand_(hand), u_(u) {
    std::vector<std::uint16_t> words = {kChunk / 2};
    if (u.fourthWord) words.push_back(u.nonVolatile ? kApplicationArea : 0);
    header_ = hand.Frame(u.code, words);
  }
  bool Run(std::size_t chunks, const std::uint8_t* in, std::uint8_t* out) {
    return hand_.Frames(chunks, header_, u_.nonVolatile ? kChunk / 2 : 0, u_.sends ? in : nullptr,
                        u_.receives ? out : nullptr, u_.receives ? kChunkReply : 4);
  }

 private:
  HandFramed& hand_;
  const BulkUser& u_;
  std::vector<std::uint8_t> header_;
};

// A module set up for a bulk user (logged in, its stream begun) with a
// hand-framed client on its channel.
struct BulkRig {
  explicit BulkRig(const BulkUser& u) : m(u.login), setup(m, u), hand(m), frames(hand, u) {}
  bool Ready(benchmark::State& state) { return m.Ready(state) && setup.Ready(state); }
  Module m;
  BulkSetup setup;
  HandFramed hand;
  HandFramedUser frames;
};

// The soft token's ceiling for each bulk user: the call's chunks framed by
// hand (HandFramedUser), with nothing of the library in the way.
void HandFramedBulk(benchmark::State& state, const BulkUser& u) {
  BulkRig rig(u);
  if (!rig.Ready(state)) return;
  const std::size_t bytes = BulkBytes(u);
  const std::vector<std::uint8_t> in = Pattern(bytes);
  std::vector<std::uint8_t> out(bytes);
  const long before = ThreadContextSwitches();
  for (auto _ : state) {
    if (!rig.frames.Run(bytes / kChunk, in.data(), out.data())) {
      return Fail(state, std::string("hand-framed ") + u.name + " failed");
    }
  }
  CountSwitches(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// --- Paired: the library and its limits alternated in one loop ----------------
//
// On a loaded machine two benchmarks that run seconds apart meet different
// machines, and their ratio moves by more than the library costs. Here each
// iteration runs the library call and each of its limits once, the order
// turning round from one iteration to the next, and times each on its own;
// the ratios of the summed times are counters, so every repetition yields
// ratios of figures measured side by side, within microseconds of each other.

// Times the `count` operations of `run(k)` in an order that rotates with
// `round`, adding each one's seconds to `total[k]`. False when one failed.
template <typename Run>
bool TimeRotated(std::size_t count, std::size_t round, double* total, Run&& run) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t k = (i + round) % count;
    const auto start = std::chrono::steady_clock::now();
    if (!run(k)) return false;
    total[k] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  return true;
}

// Per call: SM_GetSecModuleStatus, the raw ping-pong of its sizes, and its
// frame hand-framed to the soft token, each with one request in flight.
// Counters are time ratios (lower is better).
void PairedCall(benchmark::State& state) {
  Module m(false);
  if (!m.Ready(state)) return;
  HandFramed hand(m);
  RawClient raw(gRaw->socketPath());
  const std::vector<std::uint8_t> status = hand.Frame(4, {});
  double total[3] = {};
  std::size_t round = 0;
  std::uint32_t value = 0;
  for (auto _ : state) {
    const bool ok = TimeRotated(3, round++, total, [&](std::size_t k) {
      switch (k) {
        case 0: return SM_GetSecModuleStatus(m.handle(), &value) == SM_OK;
        case 1: return raw.PingPong(4, 8);
        default: return hand.Exchange(status, 8);
      }
    });
    if (!ok) return Fail(state, "paired per-call round failed");
  }
  if (total[1] <= 0 || total[2] <= 0) return;
  state.counters["library_over_raw"] = total[0] / total[1];
  state.counters["library_over_hand"] = total[0] / total[2];
  state.counters["hand_over_raw"] = total[2] / total[1];
}

// Chunks per paired bulk round: long enough for a steady stream, short
// enough for many rounds in a repetition.
constexpr std::size_t kPairedChunks = 256;

// A bulk user: the library call, its own frames hand-framed from the same
// caller buffers, and the raw two-in-flight stream, over the same chunks.
// Counters are throughput ratios (higher is better).
void PairedBulk(benchmark::State& state, const BulkUser& u) {
  BulkRig rig(u);
  if (!rig.Ready(state)) return;
  RawClient raw(gRaw->socketPath());
  const std::size_t chunks = u.nonVolatile ? kNonVolatileChunks : std::min(kPairedChunks, g.bulkBytes / kChunk);
  const std::size_t bytes = chunks * kChunk;
  const std::vector<std::uint8_t> in = Pattern(bytes);
  std::vector<std::uint8_t> out(bytes);
  double total[3] = {};
  std::size_t round = 0;
  for (auto _ : state) {
    const bool ok = TimeRotated(3, round++, total, [&](std::size_t k) {
      switch (k) {
        case 0: return CallBulk(u, rig.m.handle(), in.data(), bytes, out.data()) == SM_OK;
        case 1: return rig.frames.Run(chunks, in.data(), out.data());
        default: return raw.Stream(chunks, 2, nullptr, kChunkRequest, kChunkReply);
      }
    });
    if (!ok) return Fail(state, std::string("paired ") + u.name + " round failed");
  }
  if (total[0] <= 0 || total[1] <= 0) return;
  state.counters["library_over_hand"] = total[1] / total[0];
  state.counters["library_over_raw"] = total[2] / total[0];
  state.counters["hand_over_raw"] = total[2] / total[1];
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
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

// A module on a link model's device, the transfer's buffers, the echo frame
// by hand and the model set for the life of the object.
class LinkRig {
 public:
  explicit LinkRig(const LinkModel& model)
      : m_(false, LinkDeviceDir(model)),
        in_(Pattern(g.linkBytes)),
        out_(g.linkBytes),
        hand_(m_, LinkDeviceDir(model)),
        frame_(hand_.Frame(44, {kChunk / 2}, Pattern(kChunk))),
        link_(model) {}
  bool Ready(benchmark::State& state) { return m_.Ready(state) && link_.Ready(state); }
  // One transfer of the run's bytes in `mode`; false (after failing the
  // benchmark) when it failed.
  bool Run(benchmark::State& state, LinkMode mode) {
    const std::size_t bytes = g.linkBytes;
    std::uint16_t rc = SM_OK;
    switch (mode) {
      case LinkMode::kOneTransfer:
        rc = SM_COMMTEST(m_.handle(), in_.data(), static_cast<std::uint32_t>(bytes), out_.data());
        break;
      case LinkMode::kChunkCalls:
        for (std::size_t off = 0; off < bytes && rc == SM_OK; off += kChunk) {
          rc = SM_COMMTEST(m_.handle(), in_.data() + off, kChunk, out_.data() + off);
        }
        break;
      case LinkMode::kHandFramed:
        if (!hand_.Stream(bytes / kChunk, frame_, kChunkReply)) {
          Fail(state, "hand-framed stream failed");
          return false;
        }
        return true;
    }
    if (rc != SM_OK) {
      Fail(state, Status("SM_COMMTEST", rc));
      return false;
    }
    return true;
  }
  // The library's transfers echoed the input.
  bool Echoed(benchmark::State& state) {
    if (out_ != in_) Fail(state, "SM_COMMTEST: the echo differs from the input");
    return out_ == in_;
  }

 private:
  Module m_;
  std::vector<std::uint8_t> in_;
  std::vector<std::uint8_t> out_;
  HandFramed hand_;
  std::vector<std::uint8_t> frame_;
  LinkSetting link_;
};

void LinkTransfer(benchmark::State& state, LinkModel model, LinkMode mode) {
  LinkRig rig(model);
  if (!rig.Ready(state)) return;
  for (auto _ : state) {
    if (!rig.Run(state, mode)) return;
  }
  if (mode != LinkMode::kHandFramed && !rig.Echoed(state)) return;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g.linkBytes));
  state.counters["bound_Bps"] = model.BoundBytesPerSecond();
}

// The three modes in rotated rounds (see the paired benchmarks): each
// repetition gives the one transfer's rate against its bound and against
// one-chunk calls, measured side by side.
void PairedLink(benchmark::State& state, LinkModel model) {
  LinkRig rig(model);
  if (!rig.Ready(state)) return;
  double total[3] = {};
  std::size_t round = 0;
  constexpr LinkMode kModes[3] = {LinkMode::kOneTransfer, LinkMode::kHandFramed, LinkMode::kChunkCalls};
  for (auto _ : state) {
    if (!TimeRotated(3, round++, total, [&](std::size_t k) { return rig.Run(state, kModes[k]); })) return;
  }
  if (!rig.Echoed(state) || total[0] <= 0) return;
  state.counters["one_over_bound"] = total[1] / total[0];
  state.counters["one_over_calls"] = total[2] / total[0];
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

using sm::bench::Ratio;
using sm::bench::Result;
using sm::bench::Spread;

const sm::bench::CollectingReporter* gReporter = nullptr;

const Result* Find(const std::string& name) { return gReporter != nullptr ? gReporter->Find(name) : nullptr; }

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

// A figure and how far it moved: "median (+-x%)", x half its spread.
std::string WithSpread(const std::string& text, const Spread& s) {
  char t[64];
  std::snprintf(t, sizeof t, "%s +-%.0f%%", text.c_str(), 50 * s.Relative());
  return t;
}

// One row. `ratio` carries its range over the repetitions; the verdict is
// "yes"/"no" only when the whole range is on one side of the goal.
void Row(const std::string& figure, const std::string& measured, const std::string& limit, const Ratio& ratio,
         const std::string& goal, const std::string& met) {
  char r[48];
  std::snprintf(r, sizeof r, "%.2f [%.2f-%.2f]", ratio.value, ratio.low, ratio.high);
  std::printf("| %-50s | %-21s | %-42s | %-17s | %-7s | %-5s |\n", figure.c_str(), measured.c_str(), limit.c_str(), r,
              goal.c_str(), met.c_str());
}
void Missing(const std::string& figure, const std::string& why) {
  std::printf("| %-50s | %-21s | %-42s | %-17s | %-7s | %-5s |\n", figure.c_str(), "n/a", why.c_str(), "-", "-", "-");
}

std::string GoalText(const char* op, double goal) {
  char t[16];
  std::snprintf(t, sizeof t, "%s %.2f", op, goal);
  return t;
}

// measured / limit of two rates; goal a minimum (0: none).
void RateRow(const std::string& figure, const std::string& name, const std::string& limitName,
             const std::string& limitLabel, double goal, bool bytes) {
  const Result* m = Find(name);
  const Result* l = Find(limitName);
  if (m == nullptr || l == nullptr) return Missing(figure, "not measured");
  const Spread& ms = bytes ? m->bytesPerSecond : m->itemsPerSecond;
  const Spread& ls = bytes ? l->bytesPerSecond : l->itemsPerSecond;
  if (ls.median <= 0) return Missing(figure, "not measured");
  const Ratio ratio = sm::bench::RatioOf(ms, ls);
  const auto text = [&](double v) { return bytes ? Rate(v) : Ops(v); };
  Row(figure, WithSpread(text(ms.median), ms), limitLabel + " " + WithSpread(text(ls.median), ls), ratio,
      goal > 0 ? GoalText(">=", goal) : "", goal > 0 ? sm::bench::Verdict(ratio, goal) : "-");
}
void ThroughputRow(const std::string& figure, const std::string& name, const std::string& limitName,
                   const std::string& limitLabel, double goal) {
  RateRow(figure, name, limitName, limitLabel, goal, true);
}
void OpsRow(const std::string& figure, const std::string& name, const std::string& limitName,
            const std::string& limitLabel, double goal) {
  RateRow(figure, name, limitName, limitLabel, goal, false);
}

// measured / limit of two times per iteration; goal a maximum (0: none).
void TimeRow(const std::string& figure, const std::string& name, const std::string& limitName,
             const std::string& limitLabel, double goal) {
  const Result* m = Find(name);
  const Result* l = Find(limitName);
  if (m == nullptr || l == nullptr || l->seconds.low <= 0) return Missing(figure, "not measured");
  const Ratio ratio{m->seconds.median / l->seconds.median, m->seconds.low / l->seconds.high,
                    m->seconds.high / l->seconds.low};
  Row(figure, WithSpread(Micros(m->seconds.median), m->seconds),
      limitLabel + " " + WithSpread(Micros(l->seconds.median), l->seconds), ratio,
      goal > 0 ? GoalText("<=", goal) : "", goal > 0 ? sm::bench::Verdict(ratio, goal, true) : "-");
}

// A ratio counted by a paired benchmark; `atMost` for time ratios.
void PairedRow(const std::string& figure, const std::string& name, const std::string& counter, double goal,
               bool atMost) {
  const Result* r = Find(name);
  if (r == nullptr || r->counters.count(counter) == 0) return Missing(figure, "not measured");
  const Spread& s = r->counters.at(counter);
  const Ratio ratio{s.median, s.low, s.high};
  Row(figure, "paired", "in the same rounds", ratio, goal > 0 ? GoalText(atMost ? "<=" : ">=", goal) : "",
      goal > 0 ? sm::bench::Verdict(ratio, goal, atMost) : "-");
}

// A row of one counted value (no spread: counted once, not timed).
void CountRow(const std::string& figure, const std::string& measured, const std::string& limit, double value,
              const std::string& goal, const std::string& met) {
  Row(figure, measured, limit, Ratio{value, value, value}, goal, met);
}

std::string BulkName(const char* op) { return std::string("bulk/") + op + "/" + std::to_string(BulkBytes(User(op))); }
std::string TokenStreamName(const char* op) {
  return std::string("baseline/hand_framed/") + op + "/" + std::to_string(BulkBytes(User(op)));
}
std::string PairedName(const char* op) { return std::string("paired/") + op; }
std::string RawStreamName(std::size_t bytes, int inFlight) {
  return "baseline/raw_stream/" + std::to_string(bytes) + "/in_flight:" + std::to_string(inFlight);
}
std::string LinkName(const LinkModel& model, LinkMode mode) {
  return "link/" + model.name +
         (mode == LinkMode::kOneTransfer ? "/one_transfer"
          : mode == LinkMode::kChunkCalls ? "/2032_byte_calls"
                                          : "/hand_framed_two_in_flight");
}
std::string PairedLinkName(const LinkModel& model) { return "paired/link/" + model.name; }
std::string ScaleName(int threads) { return "scale/SM_COMMTEST/threads:" + std::to_string(threads); }
std::string SweepName(const char* kind, std::size_t chunks) {
  return std::string("sweep/") + kind + "/" + std::to_string(chunks * kChunk);
}
std::vector<std::size_t> SweepChunks() {
  if (g.smoke) return {1, 2};
  return {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024};
}

void PrintTable() {
  std::printf("\nratio: median [lowest-highest over the repetitions]; met: yes/no when the whole range is on one\n"
              "side of the goal, noise when the goal lies inside it\n");
  std::printf("| %-50s | %-21s | %-42s | %-17s | %-7s | %-5s |\n", "figure", "measured", "limit (same run)", "ratio",
              "goal", "met");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(52, '-').c_str(), std::string(23, '-').c_str(),
              std::string(44, '-').c_str(), std::string(19, '-').c_str(), std::string(9, '-').c_str(),
              std::string(7, '-').c_str());

  // 1. Per call: time ratios, the goals maxima. Both limits have one
  // request in flight, as a single call has.
  TimeRow("1 per call: SM_GetSecModuleStatus", "overhead/SM_GetSecModuleStatus", "baseline/raw_ping_pong",
          "raw ping-pong", 1.15);
  TimeRow("  same frame, hand-framed, one in flight", "baseline/hand_framed_ping_pong", "baseline/raw_ping_pong",
          "raw ping-pong", 0);
  TimeRow("  library alone: SM_ call / hand-framed", "overhead/SM_GetSecModuleStatus",
          "baseline/hand_framed_ping_pong", "hand-framed", 1.05);
  if (const Result* call = Find("overhead/SM_GetSecModuleStatus");
      call != nullptr && call->counters.count("switches_per_iter") != 0) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", call->counters.at("switches_per_iter").median);
    CountRow("  context switches per call (calling thread)", text, "one wait for the reply: 1",
             call->counters.at("switches_per_iter").median, "", "-");
  }

  // 1p, 2p. The same ratios from the paired benchmarks: each repetition's
  // ratio is of figures measured side by side, so their range is the run's
  // own noise rather than the machine's drift between two benchmarks.
  PairedRow("1p per call, paired: SM_ call / raw ping-pong", "paired/per_call", "library_over_raw", 1.15, true);
  PairedRow("  SM_ call / hand-framed", "paired/per_call", "library_over_hand", 1.05, true);
  PairedRow("  hand-framed / raw ping-pong", "paired/per_call", "hand_over_raw", 0, true);
  for (const BulkUser& u : kBulkUsers) {
    PairedRow(std::string("2p bulk, paired: ") + u.name + " / hand-framed", PairedName(u.name), "library_over_hand",
              0.95, false);
    PairedRow("  / raw 2-in-flight stream", PairedName(u.name), "library_over_raw", 0.85, false);
    PairedRow("  token alone: hand-framed / raw", PairedName(u.name), "hand_over_raw", 0, false);
  }

  // 2. Each bulk user against its own frames by hand and the raw stream.
  const std::string stream = RawStreamName(g.bulkBytes, 2);
  for (const BulkUser& u : kBulkUsers) {
    ThroughputRow(std::string("2 bulk: ") + u.name + " / hand-framed", BulkName(u.name), TokenStreamName(u.name),
                  "hand-framed", 0.95);
    ThroughputRow("  / raw 2-in-flight stream", BulkName(u.name), stream, "raw 2-in-flight", 0.85);
    ThroughputRow("  token alone: hand-framed / raw", TokenStreamName(u.name), stream, "raw 2-in-flight", 0);
  }
  ThroughputRow("  raw stream, one in flight", RawStreamName(g.bulkBytes, 1), stream, "raw 2-in-flight", 0);

  // 3. Pipelining under the link models.
  for (const LinkModel& model : LinkModels()) {
    const std::string figure = "3 link " + model.name + ": one transfer";
    ThroughputRow(figure + " / calls", LinkName(model, LinkMode::kOneTransfer), LinkName(model, LinkMode::kChunkCalls),
                  "2032-byte calls", 1.9);
    ThroughputRow(figure + " / link bound", LinkName(model, LinkMode::kOneTransfer),
                  LinkName(model, LinkMode::kHandFramed), "hand-framed 2-in-flight", 0.95);
    if (model.bytesPerSecond == 0) {
      PairedRow("3p   paired, every run: one transfer / link bound", PairedLinkName(model), "one_over_bound", 0.95,
                false);
      PairedRow("3p   paired, every run: one transfer / calls", PairedLinkName(model), "one_over_calls", 1.9, false);
    }
    if (const Result* hand = Find(LinkName(model, LinkMode::kHandFramed))) {
      const double nominal = model.BoundBytesPerSecond();
      Row("  link bound measured / nominal", WithSpread(Rate(hand->bytesPerSecond.median), hand->bytesPerSecond),
          "nominal " + Rate(nominal),
          Ratio{hand->bytesPerSecond.median / nominal, hand->bytesPerSecond.low / nominal,
                hand->bytesPerSecond.high / nominal},
          "", "-");
    }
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

  // 5. Allocations and copies per bulk run (counted once, the limits 0 and 1).
  for (const BulkUser& u : kBulkUsers) {
    const Result* r = Find(BulkName(u.name));
    if (r == nullptr || r->counters.count("allocs_per_run") == 0) {
      Missing(std::string("5 allocations per run: ") + u.name, "not measured");
      continue;
    }
    const double allocs = r->counters.at("allocs_per_run").median;
    CountRow(std::string("5 allocations per run: ") + u.name, std::to_string(static_cast<long>(allocs)), "0", allocs,
             "0", allocs == 0 ? "yes" : "no");
    // Not a time: a bulk run that allocates is a fault, in the smoke run too.
    if (allocs != 0) {
      std::fprintf(stderr, "secmodule_bench: %s allocated %.0f time(s) in one bulk run\n", u.name, allocs);
      gFailed = true;
    }
    const double copies = r->counters.at("transport_copy_per_chunk").median;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f chunks", copies);
    CountRow(std::string("  transport copies per chunk: ") + u.name, text,
             u.receives ? "socket buffer to slot: 1" : "none", copies, "", "-");
  }

  // 6. Scale: each thread count against one thread.
  for (int threads : {1, 2, 4, 8}) {
    ThroughputRow("6 scale: " + std::to_string(threads) + " thread(s), own modules", ScaleName(threads), ScaleName(1),
                  "1 thread", 0);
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
      out << ' ' << (r != nullptr ? r->bytesPerSecond.median / 1e6 : 0.0);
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
    sm::bench::AddSpreadStatistics(b);
    all.push_back(b);
    return b;
  };
  add("baseline/raw_ping_pong", RawPingPong);
  add("baseline/hand_framed_ping_pong", TokenPingPong);
  add("overhead/SM_GetSecModuleStatus", GetSecModuleStatus);

  for (int inFlight : {1, 2}) {
    add(RawStreamName(g.bulkBytes, inFlight), [inFlight](benchmark::State& s) { RawStream(s, g.bulkBytes, inFlight); });
  }
  for (const BulkUser& u : kBulkUsers) {
    add(TokenStreamName(u.name), [&u](benchmark::State& s) { HandFramedBulk(s, u); });
    add(BulkName(u.name), [&u](benchmark::State& s) { LibraryBulk(s, u, BulkBytes(u)); });
    add(PairedName(u.name), [&u](benchmark::State& s) { PairedBulk(s, u); });
  }
  add("paired/per_call", PairedCall);

  for (const LinkModel& model : LinkModels()) {
    for (LinkMode mode : {LinkMode::kOneTransfer, LinkMode::kChunkCalls, LinkMode::kHandFramed}) {
      auto* b = add(LinkName(model, mode), [model, mode](benchmark::State& s) { LinkTransfer(s, model, mode); });
      // A transfer bound by the link's bytes takes seconds: one timing. The
      // latency-bound ones keep the run's repetitions, each its own run.
      if (!g.smoke && model.bytesPerSecond > 0) b->Iterations(1)->Repetitions(1);
      if (!g.smoke && model.bytesPerSecond == 0) b->Iterations(3);
    }
    // One round per repetition, so that each repetition is one run of the
    // three; usb-full's rounds take half a minute and stay unpaired.
    if (model.bytesPerSecond == 0) {
      auto* b = add(PairedLinkName(model), [model](benchmark::State& s) { PairedLink(s, model); });
      if (!g.smoke) b->Iterations(1);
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

  add("match/SM_EncryptUpdate_2032", [](benchmark::State& s) { LibraryBulk(s, User("SM_EncryptUpdate"), kChunk); });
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
    std::printf("%s\n%s (before)\n", sm::bench::MachineLine().c_str(), sm::bench::LoadLine().c_str());
    sm::bench::CollectingReporter reporter;
    gReporter = &reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintTable();
    std::printf("%s (after)\n", sm::bench::LoadLine().c_str());
    if (!g.plotData.empty()) WritePlotData();
    gHsm = nullptr;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "secmodule_bench: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return gFailed ? 1 : 0;
}
