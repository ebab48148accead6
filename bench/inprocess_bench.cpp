// secmodule_inprocess_bench: the library's own CPU cost per call and per
// chunk, with the device answering at once from memory in the calling
// thread (memory_device.h): no socket, no system call, no other thread.
//
//   secmodule_inprocess_bench [--smoke] [--chunks=N] [benchmark flags]
//
// Figures: nanoseconds per small call (SM_GetSecModuleStatus) and per
// 2032-byte chunk of each bulk user, against memcpy of the same 2032 bytes
// between buffers of the same size as the floor. --chunks sets the chunks
// per bulk call (64; the non-volatile calls are held to the 7 whole chunks
// of the application area). --smoke runs each benchmark for two iterations
// and checks that every path works; it says nothing about time. The exit
// status is 1 when a call failed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/chunk_size.h"
#include "base/debug_log.h"
#include "devsvc/device_directory.h"
#include "results.h"
#include "secmodule/secmodule.h"
#include "support.h"

namespace {

using sm::bench::CollectingReporter;
using sm::bench::Result;

using sm::kChunkSize;
constexpr std::size_t kNonVolatileChunks = 7;  // whole chunks of the 16046-byte area
constexpr std::uint32_t kCbc = 1;

struct Options {
  bool smoke = false;
  std::size_t chunks = 64;
} g;
bool gFailed = false;

void Fail(benchmark::State& state, const char* call, std::uint16_t rc) {
  gFailed = true;
  const std::string what = std::string(call) + " returned " + std::to_string(rc);
  state.SkipWithError(what.c_str());
}

// The calling thread's context switches per call are counted: 0 when the
// library neither blocks nor hands work to another thread.
using sm::bench::CountSwitches;

std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return v;
}

class Module {
 public:
  Module() { rc_ = SM_OpenSecModule(&handle_, 0, 0); }
  ~Module() {
    if (handle_ != 0) SM_CloseSecModule(handle_);
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  bool Ready(benchmark::State& state) {
    if (rc_ != SM_OK) Fail(state, "SM_OpenSecModule", rc_);
    return rc_ == SM_OK;
  }
  std::uint32_t handle() const { return handle_; }

 private:
  std::uint32_t handle_ = 0;
  std::uint16_t rc_ = SM_OK;
};

// The floor: the chunks of one bulk call copied with memcpy, buffer to
// buffer, as often as the call moves them.
void MemcpyFloor(benchmark::State& state) {
  const std::size_t bytes = g.chunks * kChunkSize;
  const std::vector<std::uint8_t> in = Pattern(bytes);
  std::vector<std::uint8_t> out(bytes);
  for (auto _ : state) {
    for (std::size_t off = 0; off < bytes; off += kChunkSize) std::memcpy(out.data() + off, in.data() + off, kChunkSize);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * g.chunks));
}

void SmallCall(benchmark::State& state) {
  Module m;
  if (!m.Ready(state)) return;
  std::uint32_t value = 0;
  const long before = sm::bench::ThreadContextSwitches();
  for (auto _ : state) {
    if (const std::uint16_t rc = SM_GetSecModuleStatus(m.handle(), &value); rc != SM_OK) {
      return Fail(state, "SM_GetSecModuleStatus", rc);
    }
  }
  CountSwitches(state, before);
  state.SetItemsProcessed(state.iterations());
}

enum class Op { kRandom, kEcho, kEncrypt, kDecrypt, kMac, kHash, kWriteNv, kReadNv };

const char* NameOf(Op op) {
  switch (op) {
    case Op::kRandom: return "SM_GenRandom";
    case Op::kEcho: return "SM_COMMTEST";
    case Op::kEncrypt: return "SM_EncryptUpdate";
    case Op::kDecrypt: return "SM_DecryptUpdate";
    case Op::kMac: return "SM_MacUpdate";
    case Op::kHash: return "SM_HashUpdate";
    case Op::kWriteNv: return "SM_WriteNonVolatile";
    case Op::kReadNv: return "SM_ReadNonVolatile";
  }
  return "?";
}

std::size_t ChunksOf(Op op) { return op == Op::kWriteNv || op == Op::kReadNv ? kNonVolatileChunks : g.chunks; }

// Starts the stream an update call needs; SM_OK when there is none.
std::uint16_t Begin(Op op, std::uint32_t handle) {
  std::uint8_t initial[32] = {};
  switch (op) {
    case Op::kEncrypt: return SM_EncryptInit(handle, 1, kCbc);
    case Op::kDecrypt: return SM_DecryptInit(handle, 1, kCbc);
    case Op::kMac: return SM_MacInit(handle, 1);
    case Op::kHash: return SM_HashInit(handle, initial, 1);
    default: return SM_OK;
  }
}

std::uint16_t Call(Op op, std::uint32_t h, const std::uint8_t* in, std::uint32_t length, std::uint8_t* out) {
  switch (op) {
    case Op::kRandom: return SM_GenRandom(h, out, length);
    case Op::kEcho: return SM_COMMTEST(h, in, length, out);
    case Op::kEncrypt: return SM_EncryptUpdate(h, in, length, out);
    case Op::kDecrypt: return SM_DecryptUpdate(h, in, length, out);
    case Op::kMac: return SM_MacUpdate(h, in, length);
    case Op::kHash: return SM_HashUpdate(h, in, length);
    case Op::kWriteNv: return SM_WriteNonVolatile(h, 0, in, length);
    case Op::kReadNv: return SM_ReadNonVolatile(h, 0, out, length);
  }
  return SM_E_NOT_OPEN;
}

void Bulk(benchmark::State& state, Op op, std::size_t chunks) {
  Module m;
  if (!m.Ready(state)) return;
  if (const std::uint16_t rc = Begin(op, m.handle()); rc != SM_OK) return Fail(state, "starting the stream", rc);
  const std::size_t bytes = chunks * kChunkSize;
  const std::vector<std::uint8_t> in = Pattern(bytes);
  std::vector<std::uint8_t> out(bytes);
  const long before = sm::bench::ThreadContextSwitches();
  for (auto _ : state) {
    if (const std::uint16_t rc = Call(op, m.handle(), in.data(), static_cast<std::uint32_t>(bytes), out.data());
        rc != SM_OK) {
      return Fail(state, NameOf(op), rc);
    }
  }
  CountSwitches(state, before);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * chunks));
}

constexpr Op kOps[] = {Op::kRandom, Op::kEcho,  Op::kEncrypt, Op::kDecrypt,
                       Op::kMac,    Op::kHash, Op::kWriteNv, Op::kReadNv};

std::string BulkName(Op op, std::size_t chunks) {
  return std::string("inproc/") + NameOf(op) + "/chunks:" + std::to_string(chunks);
}

void Register() {
  auto add = [](const std::string& name, auto&& fn) {
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name.c_str(), fn);
    b->UseRealTime()->Unit(benchmark::kNanosecond);
    sm::bench::AddSpreadStatistics(b);
    if (g.smoke) b->Iterations(2);
    return b;
  };
  add("inproc/memcpy_floor", MemcpyFloor);
  add("inproc/SM_GetSecModuleStatus", SmallCall);
  for (Op op : kOps) {
    add(BulkName(op, ChunksOf(op)), [op](benchmark::State& s) { Bulk(s, op, ChunksOf(op)); });
  }
  // One chunk per call: what a run costs beyond its chunks.
  add(BulkName(Op::kEcho, 1), [](benchmark::State& s) { Bulk(s, Op::kEcho, 1); });
}

// "median [low-high]" in nanoseconds per item.
std::string Nanos(const sm::bench::Spread& itemsPerSecond) {
  char s[64];
  std::snprintf(s, sizeof s, "%.0f ns [%.0f-%.0f]", 1e9 / itemsPerSecond.median, 1e9 / itemsPerSecond.high,
                1e9 / itemsPerSecond.low);
  return s;
}

void Row(const std::string& figure, const std::string& measured, const std::string& limit, const std::string& ratio,
         const std::string& goal, const std::string& met) {
  std::printf("| %-44s | %-22s | %-26s | %-16s | %-8s | %-5s |\n", figure.c_str(), measured.c_str(), limit.c_str(),
              ratio.c_str(), goal.c_str(), met.c_str());
}

std::string RatioText(const sm::bench::Ratio& r) {
  char s[48];
  std::snprintf(s, sizeof s, "%.2f [%.2f-%.2f]", r.value, r.low, r.high);
  return s;
}

void PrintTable(const CollectingReporter& results) {
  std::printf("\n");
  Row("figure (in process, median [low-high])", "measured", "limit", "ratio", "goal", "met");
  Row("---", "---", "---", "---", "---", "---");
  if (const Result* call = results.Find("inproc/SM_GetSecModuleStatus")) {
    // A maximum of 300 ns, as a ratio to it (time: the inverse of the rate).
    const sm::bench::Spread ns{1e9 / call->itemsPerSecond.median, 1e9 / call->itemsPerSecond.high,
                               1e9 / call->itemsPerSecond.low};
    const sm::bench::Ratio r{ns.median / 300, ns.low / 300, ns.high / 300};
    Row("per small call: SM_GetSecModuleStatus", Nanos(call->itemsPerSecond), "300 ns", RatioText(r), "<= 1.00",
        sm::bench::Verdict(r, 1.0, true));
  }
  const Result* floor = results.Find("inproc/memcpy_floor");
  if (floor == nullptr) return;
  auto chunkRow = [&](const std::string& figure, const std::string& name) {
    const Result* r = results.Find(name);
    if (r == nullptr) return Row(figure, "n/a", "not measured", "-", "-", "-");
    // Time ratio = inverse rate ratio: floor rate / measured rate.
    const sm::bench::Ratio ratio = sm::bench::RatioOf(floor->itemsPerSecond, r->itemsPerSecond);
    Row(figure, Nanos(r->itemsPerSecond), "memcpy " + Nanos(floor->itemsPerSecond), RatioText(ratio), "<= 2.00",
        sm::bench::Verdict(ratio, 2.0, true));
  };
  for (Op op : kOps) chunkRow(std::string("per chunk: ") + NameOf(op), BulkName(op, ChunksOf(op)));
  chunkRow("  SM_COMMTEST of a single chunk", BulkName(Op::kEcho, 1));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  sm::bench::TakeOwnArguments(argc, argv, [](const char* a) {
    if (std::strcmp(a, "--smoke") == 0) return g.smoke = true;
    if (std::strncmp(a, "--chunks=", 9) != 0) return false;
    g.chunks = std::max<std::size_t>(1, std::strtoul(a + 9, nullptr, 10));
    return true;
  });
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  if (g.smoke) g.chunks = 2;
  // The module's machine-wide objects live in a device directory of this
  // run's own; the device itself is the MemoryDevice.
  sm::bench::PrivateDir dir("secmodule-inproc");
  setenv(sm::devsvc::kDeviceDirectoryVariable, dir.path().c_str(), 1);
  std::printf("%s\n%s (before)\n", sm::bench::MachineLine().c_str(), sm::bench::LoadLine().c_str());
  // The figures are the library's with its debug log off, which costs each
  // call one branch (docs/performance.md); with SECMODULE_DEBUG set they
  // measure the writing of the log instead.
  if (sm::debug_log::On()) std::printf("debug log on (SECMODULE_DEBUG): the figures include writing its lines\n");
  Register();
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintTable(reporter);
  std::printf("%s (after)\n", sm::bench::LoadLine().c_str());
  benchmark::Shutdown();
  return gFailed ? 1 : 0;
}
