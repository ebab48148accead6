// The device-bound link models and what a benchmark of one needs: the
// model set on its device, a module there, and the echo transfer the three
// ways it is measured.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "rig.h"

namespace sm::bench {

struct LinkModel {
  std::string name;     // for the table
  std::string command;  // the soft token's control line, empty for the pipelined device
  double latencyUs;
  double bytesPerSecond;  // 0: free
  bool pipelined() const { return command.empty(); }
  // The model's nominal best for echo chunks with two in flight. Both the
  // soft token's link and the pipelined device overlap the latencies of the
  // two; the soft token's bytes share one link, so a chunk takes the longer
  // of its bytes' time and half of latency plus bytes.
  double BoundBytesPerSecond() const;
};

// usb-full, latency-<N>us and pipelined-<N>us, N the run's --latency-us.
std::vector<LinkModel> LinkModels();

// Sets the soft token's link model for the life of the object.
class LinkSetting {
 public:
  explicit LinkSetting(const LinkModel& model);
  ~LinkSetting();
  LinkSetting(const LinkSetting&) = delete;
  LinkSetting& operator=(const LinkSetting&) = delete;
  bool Ready(benchmark::State& state);

 private:
  bool set_;
  std::string reply_;
};

enum class LinkMode { kOneTransfer, kChunkCalls, kHandFramed };

// A module on a link model's device, the transfer's buffers, the echo frame
// by hand and the model set for the life of the object.
class LinkRig {
 public:
  explicit LinkRig(const LinkModel& model);
  bool Ready(benchmark::State& state) { return m_.Ready(state) && link_.Ready(state); }
  // One transfer of the run's bytes in `mode`; false (after failing the
  // benchmark) when it failed.
  bool Run(benchmark::State& state, LinkMode mode);
  // The library's transfers echoed the input.
  bool Echoed(benchmark::State& state);

 private:
  Module m_;
  std::vector<std::uint8_t> in_;
  std::vector<std::uint8_t> out_;
  HandFramed hand_;
  std::vector<std::uint8_t> frame_;
  LinkSetting link_;
};

}  // namespace sm::bench
