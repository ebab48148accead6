// The benchmarks of the transport: the raw and hand-framed baselines, the
// library's single exchange and its bulk users, each measured alone and
// paired with its limits, the scale over threads and the transfer-size
// sweep of the plot.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "benchmarks.h"
#include "bulk_rig.h"
#include "counting.h"
#include "durable_commit.h"
#include "options.h"
#include "results.h"
#include "rig.h"
#include "secmodule/secmodule.h"

namespace sm::bench {
namespace {

// Bytes of the one counted run of a bulk user.
constexpr std::size_t kCountedBytes = 64 * kChunk;
// Chunks per paired bulk round: long enough for a steady stream, short
// enough for many rounds in a repetition.
constexpr std::size_t kPairedChunks = 256;
// Bytes of each thread's call in the scale benchmark.
constexpr std::size_t kScaleBytes = 32 * kChunk;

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

}  // namespace

// --- Baselines ---------------------------------------------------------------

void RawPingPong(benchmark::State& state) {
  RawClient client(gRaw->socketPath());
  for (auto _ : state) {
    // The sizes of SM_GetSecModuleStatus: a 4-byte frame out, 8 bytes back.
    if (!client.PingPong(4, 8)) return Fail(state, "raw ping-pong failed");
  }
  state.SetItemsProcessed(state.iterations());
}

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

// --- Paired (see TimeRotated in rig.h) -----------------------------------------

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

// A bulk user: the library call, its own frames hand-framed from the same
// caller buffers, and the raw two-in-flight stream, over the same chunks.
// Counters are throughput ratios (higher is better).
void PairedBulk(benchmark::State& state, const BulkUser& u) {
  BulkRig rig(u);
  if (!rig.Ready(state)) return;
  RawClient raw(gRaw->socketPath());
  const std::size_t chunks = u.nonVolatile ? kNonVolatileChunks : std::min(kPairedChunks, gOptions.bulkBytes / kChunk);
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

// --- The durable-commit bound of non-volatile writes ---------------------------

void DurableCommit(benchmark::State& state, bool storeKind) {
  DurableCommits commits(gCommitDir);
  if (!commits.ok()) return Fail(state, commits.error());
  for (auto _ : state) {
    if (!(storeKind ? commits.Commit() : commits.Sync())) return Fail(state, "durable commit failed: " + commits.error());
  }
  state.SetItemsProcessed(state.iterations());
}

// SM_WriteNonVolatile and its frames by hand against what the promise that
// every acknowledged byte is stored allows: a call of n chunks with two in
// flight needs ceil(n / 2) durable commits, timed in the same rounds.
// Counters are throughput ratios against that bound (higher is better).
void PairedNvCommits(benchmark::State& state) {
  const BulkUser& u = User("SM_WriteNonVolatile");
  BulkRig rig(u);
  if (!rig.Ready(state)) return;
  DurableCommits commits(gCommitDir);
  if (!commits.ok()) return Fail(state, commits.error());
  constexpr std::size_t kChunks = kNonVolatileChunks, kCommits = (kChunks + 1) / 2;
  const std::vector<std::uint8_t> in = Pattern(kChunks * kChunk);
  std::vector<std::uint8_t> out(in.size());
  double total[3] = {};
  std::size_t round = 0;
  for (auto _ : state) {
    const bool ok = TimeRotated(3, round++, total, [&](std::size_t k) {
      switch (k) {
        case 0: return CallBulk(u, rig.m.handle(), in.data(), in.size(), out.data()) == SM_OK;
        case 1: return rig.frames.Run(kChunks, in.data(), out.data());
        default:
          for (std::size_t i = 0; i < kCommits; ++i) {
            if (!commits.Commit()) return false;
          }
          return true;
      }
    });
    if (!ok) return Fail(state, "paired non-volatile commit round failed");
  }
  if (total[0] <= 0 || total[1] <= 0) return;
  state.counters["library_over_bound"] = total[2] / total[0];
  state.counters["hand_over_bound"] = total[2] / total[1];
  state.counters["commit_us"] = 1e6 * total[2] / static_cast<double>(kCommits * state.iterations());
}

// --- Scale ------------------------------------------------------------------------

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

}  // namespace sm::bench
