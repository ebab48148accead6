/*
 * Registers with Google Benchmark the runs that the result table and the sweep plot are made of.
 * Registration only stores closures; the measuring happens later, when the library runs them, so
 * the options have to be parsed before this code is called. The report finds results by name, and
 * a name that differs there shows up as a "not measured" row, or as 0 in the plot data, rather
 * than as an error.
 */
#include <string>
#include <vector>

#include "benchmarks.h"
#include "names.h"
#include "options.h"
#include "results.h"

namespace sm::bench {

void RegisterBenchmarks() {
  // Kept only for the smoke loop at the end; the library owns the objects behind these pointers.
  std::vector<benchmark::internal::Benchmark*> all;
  auto add = [&](const std::string& name, auto&& fn) {
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name.c_str(), fn);
    // Wall-clock time has to drive the rates: a caller waiting for a reply uses little CPU, so CPU
    // time would leave out the round trip.
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
    AddSpreadStatistics(b);
    all.push_back(b);
    return b;
  };
  add("baseline/raw_ping_pong", RawPingPong);
  add("baseline/hand_framed_ping_pong", TokenPingPong);
  add("overhead/SM_GetSecModuleStatus", GetSecModuleStatus);

  for (int inFlight : {1, 2}) {
    // The name takes bulkBytes now, while the closure reads it again when it runs, so the option
    // must not change in between. inFlight is captured by value because the loop variable is gone
    // by then.
    add(RawStreamName(gOptions.bulkBytes, inFlight), [inFlight](benchmark::State& s) { RawStream(s, gOptions.bulkBytes, inFlight); });
  }
  for (const BulkUser& u : kBulkUsers) {
    // Capturing u by reference is sound only because it refers to an element of kBulkUsers itself,
    // not to a loop copy.
    add(TokenStreamName(u.name), [&u](benchmark::State& s) { HandFramedBulk(s, u); });
    add(BulkName(u.name), [&u](benchmark::State& s) { LibraryBulk(s, u, BulkBytes(u)); });
    add(PairedName(u.name), [&u](benchmark::State& s) { PairedBulk(s, u); });
  }
  add("paired/per_call", PairedCall);
  add("baseline/durable_commit", [](benchmark::State& s) { DurableCommit(s, true); });
  add("baseline/fdatasync", [](benchmark::State& s) { DurableCommit(s, false); });
  add("paired/nv_commit_bound", PairedNvCommits);

  for (const LinkModel& model : LinkModels()) {
    for (LinkMode mode : {LinkMode::kOneTransfer, LinkMode::kChunkCalls, LinkMode::kHandFramed}) {
      // The model is copied into the closure, which runs after this loop has ended.
      auto* b = add(LinkName(model, mode), [model, mode](benchmark::State& s) { LinkTransfer(s, model, mode); });
      // A transfer bound by the link's bytes takes seconds: one timing. The
      // latency-bound ones keep the run's repetitions, each its own run.
      if (!gOptions.smoke && model.bytesPerSecond > 0) b->Iterations(1)->Repetitions(1);
      if (!gOptions.smoke && model.bytesPerSecond == 0) b->Iterations(3);
    }
    // One round per repetition, so that each repetition is one run of the
    // three; usb-full's rounds take half a minute and stay unpaired.
    if (model.bytesPerSecond == 0) {
      // The report asks for this pair under the same bytesPerSecond == 0 test; change both
      // together.
      auto* b = add(PairedLinkName(model), [model](benchmark::State& s) { PairedLink(s, model); });
      if (!gOptions.smoke) b->Iterations(1);
    }
  }

  add("rsa/SM_PrivateKeyCalc", [](benchmark::State& s) { KeyCalc(s, true); });
  add("rsa/SM_PublicKeyCalc", [](benchmark::State& s) { KeyCalc(s, false); });
  add("rsa/hand_framed_private", [](benchmark::State& s) { TokenKeyCalc(s, true); });
  add("rsa/hand_framed_public", [](benchmark::State& s) { TokenKeyCalc(s, false); });
  add("rsa/openssl_private_1024", [](benchmark::State& s) { OpenSslRsa(s, true); });
  add("rsa/openssl_public_1024", [](benchmark::State& s) { OpenSslRsa(s, false); });
  add("paired/rsa_private", PairedRsaPrivate);

  for (int threads : {1, 2, 4, 8}) {
    // All four share one registered name; the library tells them apart by the thread count it
    // appends.
    add("scale/SM_COMMTEST", Scale)->Threads(threads);
  }

  add("match/SM_EncryptUpdate_2032", [](benchmark::State& s) { LibraryBulk(s, User("SM_EncryptUpdate"), kChunk); });
  add("match/softhsm2_aes_cbc_2032", HsmAes);
  add("match/softhsm2_rsa_private_1024", [](benchmark::State& s) { HsmRsa(s, true); });
  add("match/softhsm2_rsa_public_1024", [](benchmark::State& s) { HsmRsa(s, false); });
  add("match/SM_GenRandom_16", Random16);
  add("match/softhsm2_random_16", HsmRandom);

  add("paired/pkcs11/C_Sign/RSA_PKCS", [](benchmark::State& s) { Pkcs11Rsa(s, Pkcs11RsaOp::kSign); });
  add("paired/pkcs11/C_Sign/SHA256_RSA_PKCS", [](benchmark::State& s) { Pkcs11Rsa(s, Pkcs11RsaOp::kSignSha256); });
  add("paired/pkcs11/C_Verify/RSA_PKCS", [](benchmark::State& s) { Pkcs11Rsa(s, Pkcs11RsaOp::kVerify); });
  add("paired/pkcs11/C_Decrypt/RSA_PKCS", [](benchmark::State& s) { Pkcs11Rsa(s, Pkcs11RsaOp::kDecrypt); });
  // The report walks Pkcs11Parts() too and spells the names out itself, as call, slash, byte
  // count, so Pkcs11PartName must agree with it.
  for (std::size_t bytes : Pkcs11Parts()) {
    add(Pkcs11PartName("C_EncryptUpdate", bytes), [bytes](benchmark::State& s) { Pkcs11Cipher(s, true, bytes); });
    add(Pkcs11PartName("C_DecryptUpdate", bytes), [bytes](benchmark::State& s) { Pkcs11Cipher(s, false, bytes); });
    add(Pkcs11PartName("C_DigestUpdate", bytes), [bytes](benchmark::State& s) { Pkcs11DigestUpdate(s, bytes); });
  }
  add("paired/pkcs11/C_GenerateRandom/16", Pkcs11Random);
  add("paired/pkcs11/C_FindObjects", Pkcs11FindObjects);

  for (std::size_t chunks : SweepChunks()) {
    add(SweepName("library_two_in_flight", chunks), [chunks](benchmark::State& s) { SweepLibrary(s, chunks, true); });
    add(SweepName("library_one_in_flight", chunks), [chunks](benchmark::State& s) { SweepLibrary(s, chunks, false); });
    // The raw stream takes bytes, not chunks, hence the product, which is also the plot's first
    // column.
    add(SweepName("raw_two_in_flight", chunks), [chunks](benchmark::State& s) { RawStream(s, chunks * kChunk, 2); });
    add(SweepName("raw_one_in_flight", chunks), [chunks](benchmark::State& s) { RawStream(s, chunks * kChunk, 1); });
  }

  if (gOptions.smoke) {
    // Must come after every add, or later benchmarks would miss the smoke run's fixed two
    // iterations.
    for (auto* b : all) b->Iterations(2);
  }
}

}  // namespace sm::bench
