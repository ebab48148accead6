// The benchmarks of pipelining under a device-bound link: each model's one
// transfer, its one-chunk calls and its hand-framed two-in-flight bound,
// alone and paired.
#include <cstddef>
#include <cstdint>

#include "benchmarks.h"
#include "link_rig.h"
#include "options.h"
#include "rig.h"

namespace sm::bench {

void LinkTransfer(benchmark::State& state, LinkModel model, LinkMode mode) {
  LinkRig rig(model);
  if (!rig.Ready(state)) return;
  for (auto _ : state) {
    if (!rig.Run(state, mode)) return;
  }
  if (mode != LinkMode::kHandFramed && !rig.Echoed(state)) return;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * gOptions.linkBytes));
  state.counters["bound_Bps"] = model.BoundBytesPerSecond();
}

// The three modes in rotated rounds (TimeRotated): each
// repetition gives the one transfer's rate against its bound and against
// one-chunk calls, measured side by side.
void PairedLink(benchmark::State& state, LinkModel model) {
  LinkRig rig(model);
  if (!rig.Ready(state)) return;
  double total[3] = {};
  std::size_t round = 0;
  constexpr LinkMode kModes[3] = {LinkMode::kOneTransfer, LinkMode::kHandFramed, LinkMode::kChunkCalls};
  for (auto _ : state) {
    if (!TimeRotated(3, round++, total, [&](std::size_t k) { return rig.Run(state, kModes[k]); })) return;
  }
  if (!rig.Echoed(state) || total[0] <= 0) return;
  state.counters["one_over_bound"] = total[1] / total[0];
  state.counters["one_over_calls"] = total[2] / total[0];
}

}  // namespace sm::bench
