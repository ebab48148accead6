// secmodule_bench's own options, taken from its command line before the
// benchmark library reads the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sm::bench {

struct Options {
  bool smoke = false;
  std::size_t bulkBytes = 64u << 20;
  std::size_t linkBytes = 4u << 20;
  std::uint32_t latencyUs = 500;
  std::string plotData;
  std::string smtokend = SECMODULE_BENCH_SMTOKEND;
  std::string rawd = SECMODULE_BENCH_RAWD;
  std::string softhsm = "/usr/lib/softhsm/libsofthsm2.so";
  std::string pkcs11 = SECMODULE_BENCH_PKCS11;  // this project's PKCS#11 module
};

// The run's options: set by ParseOptions before any benchmark is
// registered, read-only after that.
extern Options gOptions;

// Reads --smoke, --bulk-bytes=N, --link-bytes=N, --latency-us=N,
// --plot-data=FILE, --smtokend=PATH, --rawd=PATH, --softhsm=PATH and
// --pkcs11=PATH into
// gOptions and leaves the benchmark library's own flags in argv. --smoke
// shrinks the sizes to a chunk or two; the byte counts are rounded down to
// whole chunks (at least one).
void ParseOptions(int& argc, char** argv);

}  // namespace sm::bench
