// Results of a benchmark run as the tables use them: for each benchmark its
// median and the lowest and highest of its repetitions, so that a table can
// show how far a figure moved within the run and say when a goal lies
// inside that spread.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sm::bench {

// One quantity over the repetitions of a benchmark. With a single run all
// three are that run's value.
struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
  // (high - low) / median; 0 for a single run.
  double Relative() const { return median != 0 ? (high - low) / median : 0; }
};

struct Result {
  Spread seconds;  // real time per iteration
  Spread bytesPerSecond;
  Spread itemsPerSecond;
  std::map<std::string, Spread> counters;
  std::string error;
};

// Adds the "min" and "max" statistics the reporter reads to a benchmark.
void AddSpreadStatistics(benchmark::internal::Benchmark* b);

// Collects every benchmark's result by its registered name (plus
// "/threads:N" where threads were asked for), then prints it as the
// console reporter does.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;
  // Null when the benchmark did not run or failed.
  const Result* Find(const std::string& name) const;

 private:
  std::map<std::string, Result> results_;
};

// A ratio of two figures and its range: the lowest and highest ratio the
// two figures' repetitions allow.
struct Ratio {
  double value = 0;
  double low = 0;
  double high = 0;
};
// measured / limit for rates (higher is better).
Ratio RatioOf(const Spread& measured, const Spread& limit);

// "yes" or "no" when the whole range of `ratio` lies on one side of the
// goal, "noise" when the goal lies inside it: the run cannot tell.
// `atMost` for goals that are maxima.
std::string Verdict(const Ratio& ratio, double goal, bool atMost = false);

// Context switches of the calling thread so far (voluntary: its waits;
// involuntary: preemptions).
long ThreadContextSwitches();
// Sets the counter "switches_per_iter": the calling thread's context
// switches per iteration since `before` (a ThreadContextSwitches value).
void CountSwitches(benchmark::State& state, long before);

// The machine and its load, printed before and after a run.
std::string MachineLine();
std::string LoadLine();

}  // namespace sm::bench
