// Levelled logging to stderr. Messages name events, paths, codes and
// counts; they never carry a PIN, password, key or data byte.
#pragma once

#include <fmt/core.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace sm::softtoken {

enum class LogLevel { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3 };

void SetLogLevel(LogLevel level);
bool ParseLogLevel(std::string_view text, LogLevel& level);
bool LogEnabled(LogLevel level);
void LogLine(LogLevel level, std::string_view message);

// Text from a client made fit for a log line: printable ASCII as it is,
// '\' and every other byte escaped (\\, \xNN), at most `limit` bytes of
// the input shown (then "...", and the full length).
std::string Printable(std::string_view text, std::size_t limit = 64);

template <typename... Args>
void Log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
  if (LogEnabled(level)) LogLine(level, fmt::format(format, std::forward<Args>(args)...));
}

// How often one kind of line may be written: a token bucket of kBurst
// lines, refilled with one line each kRefill. A line that finds the bucket
// empty is counted, not written; the next one written says how many were
// left out. One per call site that a client can make repeat (a refused
// connection, an accept that fails), so that no flood of connections fills
// the log: each such site writes at most kBurst lines at once and one per
// kRefill after that, about 8,600 short lines a day.
class LogLimit {
 public:
  static constexpr std::uint32_t kBurst = 10;
  static constexpr std::chrono::seconds kRefill{10};

  // Whether a line may be written now; if so, `leftOut` is the number of
  // lines held back since the last one written.
  bool Take(std::uint64_t& leftOut);

 private:
  std::mutex mu_;
  std::uint32_t tokens_ = kBurst;                      // guarded by mu_
  std::chrono::steady_clock::time_point refilled_{};  // guarded by mu_
  std::uint64_t leftOut_ = 0;                          // guarded by mu_
};

// Log, through `limit`.
template <typename... Args>
void LogLimited(LogLimit& limit, LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
  if (!LogEnabled(level)) return;
  std::uint64_t leftOut = 0;
  if (!limit.Take(leftOut)) return;
  std::string line = fmt::format(format, std::forward<Args>(args)...);
  if (leftOut > 0) line += fmt::format(" ({} more like this left out)", leftOut);
  LogLine(level, line);
}

}  // namespace sm::softtoken
