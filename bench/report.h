// What secmodule_bench prints after its benchmarks: one table in which each
// figure is a ratio to a limit measured in the same run, and the data of
// the throughput plot (bench/throughput.gp).
#pragma once

#include <string>

#include "results.h"

namespace sm::bench {

// Prints the table of the run `reporter` collected to stdout. Fails the run
// (gFailed) when a bulk run allocated.
void PrintTable(const CollectingReporter& reporter);

// Writes the transfer-size sweep to `path`: bytes, then MB/s of the library
// with two and with one chunk in flight and of the raw stream likewise.
void WritePlotData(const CollectingReporter& reporter, const std::string& path);

}  // namespace sm::bench
