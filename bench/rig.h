// What every secmodule_bench benchmark stands on: the services the run
// started, how a benchmark fails, a module of the library opened for it,
// the same token reached by frames built by hand, and the rotated rounds of
// the paired benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/chunk_size.h"
#include "softhsm.h"
#include "support.h"

namespace sm::bench {

constexpr std::size_t kChunk = sm::kChunkSize;
// Frame sizes of the bulk exchanges: an encrypt-update chunk request
// (8-byte header + a chunk) and its response (4 + a chunk).
constexpr std::size_t kChunkRequest = 8 + kChunk;
constexpr std::size_t kChunkReply = 4 + kChunk;
// Echo chunk frames as the link model charges them (6 + a chunk, 4 + a chunk).
constexpr std::size_t kEchoRequest = 6 + kChunk;
constexpr std::uint32_t kAes128 = 0x100;
constexpr std::uint32_t kCbc = 1;

// The services main() starts for the whole run.
extern SoftToken* gToken;
extern RawService* gRaw;
extern RawService* gPipe;  // the echo device with a pipelined link
extern SoftHsm* gHsm;      // null when SoftHSM2 is not installed
extern std::atomic<bool> gFailed;  // set from benchmark threads too

// A failure of the thing measured ends the benchmark and fails the run;
// something absent from this machine only skips it.
void Fail(benchmark::State& state, const std::string& what);
void Unavailable(benchmark::State& state, const std::string& what);

// "<call> returned <rc>".
std::string Status(const char* call, std::uint16_t rc);

// `n` bytes of a fixed pattern.
std::vector<std::uint8_t> Pattern(std::size_t n);

// A 128-byte block below any 1024-bit modulus.
std::vector<std::uint8_t> RsaBlock();

// One module for one benchmark function, logged in when asked.
class Module {
 public:
  // On the soft token, or on the device service whose socket is in
  // `deviceDir` (single-threaded callers only: the device directory is an
  // environment variable, set for the opening and put back).
  explicit Module(bool login, const std::filesystem::path& deviceDir = {});
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  // False (after failing the benchmark) when opening or login failed.
  bool Ready(benchmark::State& state);
  std::uint32_t handle() const { return handle_; }

 private:
  std::uint32_t handle_ = 0;
  std::uint16_t rc_ = 0;
};

// Frames built by hand and sent on the channel of an open module over a
// connection of their own: the soft token's own cost for a request, with
// nothing of the library in the way. The module's login and streams apply,
// since the token keeps them per channel.
class HandFramed {
 public:
  explicit HandFramed(Module& m, const std::filesystem::path& deviceDir = gToken->deviceDir());
  // A frame: code, channel, then the given words, then `data`.
  std::vector<std::uint8_t> Frame(std::uint16_t code, std::vector<std::uint16_t> words,
                                  const std::vector<std::uint8_t>& data = {}) const;
  // One exchange; true when the token answered status 0.
  bool Exchange(const std::vector<std::uint8_t>& frame, std::size_t outLength);
  bool Stream(std::size_t count, const std::vector<std::uint8_t>& frame, std::size_t outLength);
  // A bulk run of `count` chunks two in flight (RawClient::Frames).
  bool Frames(std::size_t count, const std::vector<std::uint8_t>& header, std::uint16_t step,
              const std::uint8_t* source, std::uint8_t* destination, std::size_t replyBody);

 private:
  RawClient client_;
  std::uint16_t channel_ = 0;
};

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

}  // namespace sm::bench
