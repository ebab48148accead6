// The debug log: one line per event, for whoever has to find out why a call
// failed. Off unless the environment sets SECMODULE_DEBUG (to anything but
// empty or "0"); then every line goes to standard error, or to the file
// SECMODULE_DEBUG_FILE names (the system side opens it: Write below).
//
// The variable is read once, at the first use, and kept in an atomic: with
// the log off, On() is one relaxed load and one branch, and nothing else of
// this file runs. A line names calls, handles, commands, lengths, channels
// and status codes; it never carries a PIN, password, key or data byte, so
// a caller adds no buffer's contents to a Line.
//
// This layer builds the lines and knows no OS: Write is defined by the
// system side (platform/<os>/debug_sink.cpp), which the library and the
// PKCS#11 module link.
#pragma once

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <type_traits>

#include "secmodule/secmodule_status.h"

namespace sm::debug_log {

namespace detail {

enum : int { kUnread = -1, kOff = 0, kOn = 1 };
inline std::atomic<int> state{kUnread};

// Out of line and cold: it runs once, and the callers' paths with the log
// off stay one load and one branch.
[[gnu::cold, gnu::noinline]] inline bool ReadVariable() noexcept {
  const char* value = std::getenv("SECMODULE_DEBUG");
  const bool on = value != nullptr && value[0] != '\0' && std::string_view(value) != "0";
  state.store(on ? kOn : kOff, std::memory_order_relaxed);
  return on;
}

}  // namespace detail

// Whether lines are written.
inline bool On() noexcept {
  const int s = detail::state.load(std::memory_order_relaxed);
  if (s == detail::kOff) [[likely]] return false;
  return s == detail::kOn || detail::ReadVariable();
}

// Reads SECMODULE_DEBUG again, for a test that changes it within one
// process. The sink (the file or standard error) stays the one opened first.
inline void ReadVariableAgain() noexcept { detail::ReadVariable(); }

// Writes one finished line (ending in '\n') in one piece, so that lines of
// several threads or processes do not mix. Defined by the system side.
void Write(std::string_view line) noexcept;

// A status for a line: its name and number ("SM_E_NOT_OPEN (2)", a token
// word as "SM_SW_NO_SPACE (0x6a84)", an unnamed one by its number alone).
struct Status {
  std::uint16_t code;
};

// Microseconds since `start`, for a line.
struct Since {
  std::chrono::steady_clock::time_point start;
};

// One line, built in a fixed buffer (a line longer than it is cut, marked
// with "..."); `source` names the component ("secmodule", "secmodule-pkcs11").
class Line {
 public:
  explicit Line(std::string_view source) { *this << source << ": "; }

  Line& operator<<(std::string_view text) {
    for (const char ch : text) Put(ch);
    return *this;
  }
  Line& operator<<(const char* text) { return *this << std::string_view(text != nullptr ? text : "(null)"); }
  template <typename Number, typename = std::enable_if_t<std::is_integral_v<Number>>>
  Line& operator<<(Number value) {
    if constexpr (std::is_same_v<Number, bool>) return *this << (value ? "yes" : "no");
    else return Digits(value, 10);
  }
  Line& operator<<(Status status) {
    const char* name = SM_StatusName(status.code);
    if (name == nullptr) return *this << "status " << status.code;
    *this << name << " (";
    if (!SM_IsLibraryStatus(status.code)) Hex(status.code, 4);
    else *this << status.code;
    return *this << ")";
  }
  Line& operator<<(Since since) {
    const auto elapsed = std::chrono::steady_clock::now() - since.start;
    return *this << std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() << " us";
  }
  // `value` as 0x and at least `digits` hexadecimal digits.
  Line& Hex(std::uint64_t value, int digits) {
    *this << "0x";
    char text[16];
    const auto end = std::to_chars(text, text + sizeof text, value, 16).ptr;
    for (int pad = digits - static_cast<int>(end - text); pad > 0; --pad) Put('0');
    return *this << std::string_view(text, static_cast<std::size_t>(end - text));
  }

  // The line as written, '\n' included.
  std::string_view Text() {
    if (cut_) {
      size_ = kCapacity - 3;
      for (const char ch : std::string_view("...")) text_[size_++] = ch;
    }
    text_[size_] = '\n';
    return std::string_view(text_.data(), size_ + 1);
  }
  void Write() { debug_log::Write(Text()); }

 private:
  static constexpr std::size_t kCapacity = 400;  // characters before the '\n'

  void Put(char ch) {
    if (size_ == kCapacity) {
      cut_ = true;
      return;
    }
    // A line stays one line of printable text whatever a name held.
    text_[size_++] = (ch >= 0x20 && ch < 0x7f) ? ch : '?';
  }
  template <typename Number>
  Line& Digits(Number value, int base) {
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, value, base).ptr;
    return *this << std::string_view(text, static_cast<std::size_t>(end - text));
  }

  std::array<char, kCapacity + 1> text_{};
  std::size_t size_ = 0;
  bool cut_ = false;
};

}  // namespace sm::debug_log
