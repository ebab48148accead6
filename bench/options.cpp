/*
 * Sorts the command line in one pass: recognised options fill gOptions, and the rest move to the
 * front of argv. The smoke preset and then the rounding follow the loop, so they act on the final
 * values.
 */
#include "options.h"

#include <algorithm>
#include <string>

#include "rig.h"

namespace sm::bench {

Options gOptions;

namespace {

bool TakeOption(const std::string& arg, const char* name, std::string& value) {
  // The "=" is part of the match, so a bare "--rawd" stays in argv.
  const std::string prefix = std::string(name) + "=";
  if (arg.rfind(prefix, 0) != 0) return false;
  value = arg.substr(prefix.size());
  return true;
}

}  // namespace

void ParseOptions(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string v;
    if (arg == "--smoke") {
      gOptions.smoke = true;
    } else if (TakeOption(arg, "--bulk-bytes", v)) {
      gOptions.bulkBytes = std::stoul(v);
    } else if (TakeOption(arg, "--link-bytes", v)) {
      gOptions.linkBytes = std::stoul(v);
    } else if (TakeOption(arg, "--latency-us", v)) {
      gOptions.latencyUs = static_cast<std::uint32_t>(std::stoul(v));
    } else if (TakeOption(arg, "--plot-data", v)) {
      gOptions.plotData = v;
    } else if (TakeOption(arg, "--smtokend", v)) {
      gOptions.smtokend = v;
    } else if (TakeOption(arg, "--rawd", v)) {
      gOptions.rawd = v;
    } else if (TakeOption(arg, "--softhsm", v)) {
      gOptions.softhsm = v;
    } else if (TakeOption(arg, "--pkcs11", v)) {
      gOptions.pkcs11 = v;
    } else {
      // kept never exceeds i, so no unread argument is overwritten.
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  // Applied after the loop, so --smoke overrides explicit sizes wherever it stands.
  if (gOptions.smoke) {
    gOptions.bulkBytes = 4 * kChunk;
    gOptions.linkBytes = 2 * kChunk;
    gOptions.latencyUs = 100;
  }
  // Whole chunks only: the figures compare chunk streams.
  gOptions.bulkBytes = std::max(kChunk, gOptions.bulkBytes / kChunk * kChunk);
  // Integer division drops the remainder: 2 * kChunk + 5 becomes 2 * kChunk, while 5 becomes 0 and
  // is raised to kChunk.
  gOptions.linkBytes = std::max(kChunk, gOptions.linkBytes / kChunk * kChunk);
}

}  // namespace sm::bench
