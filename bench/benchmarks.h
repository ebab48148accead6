// secmodule_bench's benchmark functions, registered by RegisterBenchmarks
// under the names of names.h. Each one fails the run (Fail, rig.h) when an
// operation it measures fails.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>

#include "bulk_rig.h"
#include "link_rig.h"

namespace sm::bench {

// Registers every benchmark (two iterations each with --smoke).
void RegisterBenchmarks();

// --- The transport (transport_benchmarks.cpp) ----------------------------------
void RawPingPong(benchmark::State& state);
void TokenPingPong(benchmark::State& state);
void RawStream(benchmark::State& state, std::size_t bytes, std::size_t inFlight);
void GetSecModuleStatus(benchmark::State& state);
// One library call of `bytes` (whole chunks) per iteration.
void LibraryBulk(benchmark::State& state, const BulkUser& u, std::size_t bytes);
void HandFramedBulk(benchmark::State& state, const BulkUser& u);
void PairedCall(benchmark::State& state);
void PairedBulk(benchmark::State& state, const BulkUser& u);
void Scale(benchmark::State& state);
void SweepLibrary(benchmark::State& state, std::size_t chunks, bool twoInFlight);

// --- Device-bound links (link_benchmarks.cpp) ---------------------------------
void LinkTransfer(benchmark::State& state, LinkModel model, LinkMode mode);
void PairedLink(benchmark::State& state, LinkModel model);

// --- Crypto (crypto_benchmarks.cpp) --------------------------------------------
void KeyCalc(benchmark::State& state, bool privateKey);
void TokenKeyCalc(benchmark::State& state, bool privateKey);
void OpenSslRsa(benchmark::State& state, bool privateKey);
void PairedRsaPrivate(benchmark::State& state);
void HsmAes(benchmark::State& state);
void HsmRsa(benchmark::State& state, bool privateKey);
void HsmRandom(benchmark::State& state);
void Random16(benchmark::State& state);

}  // namespace sm::bench
