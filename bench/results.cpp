/*
 * Turns the benchmark library's stream of runs into one result per benchmark name and judges
 * ratios between those results. ReportRuns stores each usable run under its key while the
 * benchmarks execute; afterwards Find hands out a result, RatioOf relates two of its spreads and
 * Verdict compares the ratio with a goal. The min and max needed for the spreads exist only for
 * benchmarks that went through AddSpreadStatistics. The remaining functions read the thread's
 * switch counts and describe the machine from the system's own figures.
 */
#include "results.h"

#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

namespace sm::bench {
namespace {

// Which part of a Spread an aggregate fills; a plain run fills all three.
enum class Part { kAll, kMedian, kLow, kHigh };

void Put(Spread& s, Part part, double v) {
  if (part == Part::kAll || part == Part::kMedian) s.median = v;
  if (part == Part::kAll || part == Part::kLow) s.low = v;
  if (part == Part::kAll || part == Part::kHigh) s.high = v;
}

}  // namespace

// The names given here come back as aggregate_name in ReportRuns, so the strings must match there.
void AddSpreadStatistics(benchmark::internal::Benchmark* b) {
  b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  b->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

void CollectingReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    // Plain repetitions fill all three parts and overwrite one another; the aggregates the library
    // reports after them then replace each part with its proper value.
    Part part = Part::kAll;
    if (run.run_type == Run::RT_Aggregate) {
      if (run.aggregate_name == "median") {
        part = Part::kMedian;
      } else if (run.aggregate_name == "min") {
        part = Part::kLow;
      } else if (run.aggregate_name == "max") {
        part = Part::kHigh;
      } else {
        // Mean, standard deviation and other aggregates have no place in a Spread.
        continue;
      }
    }
    // Keyed by the registered name (plus the thread count), without the
    // iteration and time-type suffixes the library appends.
    std::string key = run.run_name.function_name;
    if (!run.run_name.threads.empty()) key += "/" + run.run_name.threads;
    Result& r = results_[key];
    // One failed repetition marks the whole entry, and Find then returns null even if others
    // succeeded.
    if (run.error_occurred) {
      r.error = run.error_message;
      continue;
    }
    double seconds = 0;
    if (run.run_type == Run::RT_Aggregate) {
      // The adjusted time is in the benchmark's display unit, so 2500 in microseconds becomes 2500
      // / 1e6 = 0.0025 s.
      seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    } else if (run.iterations > 0) {
      seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
    }
    Put(r.seconds, part, seconds);
    for (const auto& [name, counter] : run.counters) {
      Put(r.counters[name], part, counter.value);
      if (name == "bytes_per_second") Put(r.bytesPerSecond, part, counter.value);
      if (name == "items_per_second") Put(r.itemsPerSecond, part, counter.value);
    }
  }
  ConsoleReporter::ReportRuns(runs);
}

const Result* CollectingReporter::Find(const std::string& name) const {
  auto it = results_.find(name);
  return it == results_.end() || !it->second.error.empty() ? nullptr : &it->second;
}

Ratio RatioOf(const Spread& measured, const Spread& limit) {
  Ratio r;
  // A limit without a measurement holds zeros; the ratio then stays all zero instead of dividing
  // by them.
  if (limit.median <= 0 || limit.low <= 0 || limit.high <= 0) return r;
  r.value = measured.median / limit.median;
  // The extremes are crossed to get the widest range: 90 (80 to 100) against 100 (95 to 110) gives
  // 0.90, from 80/110 = 0.73 to 100/95 = 1.05.
  r.low = measured.low / limit.high;
  r.high = measured.high / limit.low;
  return r;
}

std::string Verdict(const Ratio& ratio, double goal, bool atMost) {
  // A goal of 0.9 within 0.73 to 1.05 is noise. A single run has low equal to high, so hitting the
  // goal exactly still counts as met.
  if (ratio.low <= goal && goal <= ratio.high && ratio.low < ratio.high) return "noise";
  const bool met = atMost ? ratio.value <= goal : ratio.value >= goal;
  return met ? "yes" : "no";
}

long ThreadContextSwitches() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

void CountSwitches(benchmark::State& state, long before) {
  state.counters["switches_per_iter"] = benchmark::Counter(static_cast<double>(ThreadContextSwitches() - before),
                                                           benchmark::Counter::kAvgIterations);
}

std::string MachineLine() {
  std::string model = "unknown CPU";
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) {
      // Skips the colon and the blank after it; the first processor's entry stands for the
      // machine.
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  utsname u{};
  uname(&u);
  char text[512];
  std::snprintf(text, sizeof text, "machine: %u CPUs, %s, %s %s, %.1f GiB", std::thread::hardware_concurrency(),
                model.c_str(), u.sysname, u.release,
                static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
                    (1024.0 * 1024 * 1024));
  return text;
}

std::string LoadLine() {
  std::ifstream loadavg("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  loadavg >> one >> five >> fifteen;
  char text[96];
  std::snprintf(text, sizeof text, "load average: %.2f %.2f %.2f", one, five, fifteen);
  return text;
}

}  // namespace sm::bench
