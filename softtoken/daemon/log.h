// Levelled logging to stderr. Messages name events, paths, codes and
// counts; they never carry a PIN, password, key or data byte.
#pragma once

#include <fmt/core.h>

#include <cstddef>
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

}  // namespace sm::softtoken
