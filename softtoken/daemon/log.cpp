/*
 * Writes log lines to standard error and holds what keeps client-driven lines in bounds: a token
 * bucket that thins repeats and an escaper for client text. The header's templates test LogEnabled
 * before they format and call LogLine, which does not check the level itself. The level is a
 * process-wide atomic read without a lock; a mutex keeps lines whole.
 */
#include "daemon/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

namespace sm::softtoken {
namespace {
std::atomic<int> gLevel{static_cast<int>(LogLevel::kInfo)};
std::mutex gWrite;  // one line at a time
}  // namespace

void SetLogLevel(LogLevel level) { gLevel.store(static_cast<int>(level)); }

// On false, level is left as it was.
bool ParseLogLevel(std::string_view text, LogLevel& level) {
  if (text == "error") level = LogLevel::kError;
  else if (text == "warning" || text == "warn") level = LogLevel::kWarning;
  else if (text == "info") level = LogLevel::kInfo;
  else if (text == "debug") level = LogLevel::kDebug;
  else return false;
  return true;
}

// Lower numbers are more severe: at info (2), error, warning and info pass and debug (3) does not.
bool LogEnabled(LogLevel level) { return static_cast<int>(level) <= gLevel.load(std::memory_order_relaxed); }

void LogLine(LogLevel level, std::string_view message) {
  // Indexed by the level's value, so the order must follow LogLevel.
  static constexpr const char* kNames[] = {"error", "warning", "info", "debug"};
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = fmt::format("{}.{:03d} smtokend[{}] {}: {}\n", stamp, static_cast<int>(ms), getpid(),
                                 kNames[static_cast<int>(level)], message);
  // Held across the loop, since a line may take several partial writes.
  std::lock_guard<std::mutex> lock(gWrite);
  std::size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

bool LogLimit::Take(std::uint64_t& leftOut) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  if (refilled_ == std::chrono::steady_clock::time_point{}) refilled_ = now;
  if (tokens_ < kBurst && now - refilled_ >= kRefill) {
    // Only whole periods count, and refilled_ moves on by just those. With 4 tokens and 35 s gone,
    // 3 periods give 7 tokens and the odd 5 s count towards the next.
    const auto periods = static_cast<std::uint64_t>((now - refilled_) / kRefill);
    tokens_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(kBurst, tokens_ + periods));
    refilled_ += periods * kRefill;
  }
  if (tokens_ == kBurst) refilled_ = now;  // a full bucket refills from its next use
  if (tokens_ == 0) {
    ++leftOut_;
    return false;
  }
  --tokens_;
  // Handing the count over resets it, so a left-out line is reported once.
  leftOut = leftOut_;
  leftOut_ = 0;
  return true;
}

// The limit counts input bytes; an escaped byte takes up to four characters in the result. A
// newline becomes \x0a, so client text cannot start a log line of its own.
std::string Printable(std::string_view text, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  const std::size_t shown = std::min(text.size(), limit);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  if (shown < text.size()) out += fmt::format("... ({} bytes)", text.size());
  return out;
}

}  // namespace sm::softtoken
