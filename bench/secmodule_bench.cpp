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
//
// This file starts the services and runs; the rest lives beside it:
//   options.h       the options above
//   rig.h           the services, a module, frames by hand, paired rounds
//   bulk_rig.h      the eight bulk users and their set-up
//   link_rig.h      the device-bound link models
//   benchmarks.h    every benchmark (transport_, link_, crypto_benchmarks.cpp)
//   names.h         the names they are registered and looked up by
//   report.h        the table and the plot data
#include <benchmark/benchmark.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>

#include "benchmarks.h"
#include "devsvc/device_directory.h"
#include "durable_commit.h"
#include "options.h"
#include "report.h"
#include "results.h"
#include "rig.h"
#include "softhsm.h"
#include "support.h"

int main(int argc, char** argv) {
  using namespace sm::bench;
  ParseOptions(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  try {
    PrivateDir root("secmodule-bench");
    // Before any thread starts: the soft token sets SECMODULE_DEVICE_DIR.
    SoftToken token(gOptions.smtokend, root.path());
    RawService raw(gOptions.rawd, root.path() / "raw.sock");
    std::filesystem::create_directories(root.path() / "pipe");
    RawService pipe(gOptions.rawd, root.path() / "pipe" / sm::devsvc::DeviceSocketName(0), gOptions.latencyUs);
    std::unique_ptr<SoftHsm> hsm;
    if (std::filesystem::exists(gOptions.softhsm)) {
      std::filesystem::create_directories(root.path() / "softhsm");
      hsm = std::make_unique<SoftHsm>(gOptions.softhsm, root.path() / "softhsm");
      if (!hsm->ok()) std::fprintf(stderr, "%s\n", hsm->error().c_str());
    }
    gCommitDir = root.path() / "commit";
    gToken = &token;
    gRaw = &raw;
    gPipe = &pipe;
    gHsm = hsm.get();
    RegisterBenchmarks();
    std::printf("%s\n%s (before)\n", MachineLine().c_str(), LoadLine().c_str());
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    ClosePkcs11Module();
    PrintTable(reporter);
    std::printf("%s (after)\n", LoadLine().c_str());
    if (!gOptions.plotData.empty()) WritePlotData(reporter, gOptions.plotData);
    gHsm = nullptr;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "secmodule_bench: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return gFailed ? 1 : 0;
}
