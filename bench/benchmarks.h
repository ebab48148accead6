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
// One durable commit of the soft token's kind, or one fdatasync, on the
// disk of its store; and the non-volatile writes paired with the commits
// their chunks need at two in flight.
void DurableCommit(benchmark::State& state, bool storeKind);
void PairedNvCommits(benchmark::State& state);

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

// --- The PKCS#11 module against its SM_ calls (pkcs11_benchmarks.cpp) --------
enum class Pkcs11RsaOp { kSign, kSignSha256, kVerify, kDecrypt };
void Pkcs11Rsa(benchmark::State& state, Pkcs11RsaOp kind);
// C_EncryptUpdate / C_DecryptUpdate of `bytes` on a running AES-CBC operation.
void Pkcs11Cipher(benchmark::State& state, bool encrypt, std::size_t bytes);
void Pkcs11DigestUpdate(benchmark::State& state, std::size_t bytes);
void Pkcs11Random(benchmark::State& state);
void Pkcs11FindObjects(benchmark::State& state);
// Finalizes the module, if a benchmark loaded it (before the token stops).
void ClosePkcs11Module();

}  // namespace sm::bench
