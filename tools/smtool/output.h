// What smtool prints: aligned "key: value" lines for people, exactly one
// JSON document with --json, bare values with -q, raw bytes into pipes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace smtool {

// The tool's exit codes (also in `smtool --help` and docs/smtool.md).
enum class Exit : int {
  kOk = 0,
  kFailure = 1,     // any other failure
  kUsage = 2,       // bad command line, or a secret that cannot be read
  kNoToken = 3,     // no token, not reachable, removed, or its service stopped
  kWrongPin = 4,    // wrong PIN or secure-memory password
  kLocked = 5,      // PIN or password blocked
  kNotVerified = 6,    // a signature or certificate that does not verify
  kInterrupted = 130   // Ctrl-C while the PIN or password was asked for (128 + SIGINT, as shells count it)
};

// A failure that ends the command. `status` is the library's StatusCode when
// one caused it; the message says what failed, on what, and what to do next.
class ToolError : public std::runtime_error {
 public:
  ToolError(Exit exit, std::string message, std::optional<std::uint16_t> status = std::nullopt)
      : std::runtime_error(std::move(message)), exit_(exit), status_(status) {}
  Exit exit() const { return exit_; }
  std::optional<std::uint16_t> status() const { return status_; }

 private:
  Exit exit_;
  std::optional<std::uint16_t> status_;
};

// A usage error (exit 2).
[[noreturn]] void Usage(std::string message);

// Name and message of a StatusCode: the library's own table for its codes,
// the token's status words otherwise.
std::string StatusName(std::uint16_t status);
std::string StatusMessage(std::uint16_t status);

std::string Hex(std::span<const std::uint8_t> bytes);
std::string HexWord(std::uint32_t value, int digits = 4);

class Output {
 public:
  Output(bool json, bool quiet, bool verbose);

  bool json() const { return json_; }
  bool quiet() const { return quiet_; }
  bool verbose() const { return verbose_; }

  // One result. `key` names it in JSON (a dotted key nests: "status.pin_tries");
  // `label` in text. Primary fields are what -q prints, one per line.
  void Field(std::string_view key, const nlohmann::json& value, std::string_view label, std::string display = {},
             bool primary = false);
  void Primary(std::string_view key, const nlohmann::json& value, std::string_view label, std::string display = {}) {
    Field(key, value, label, std::move(display), true);
  }
  // Only shown with -v (and always in JSON).
  void Detail(std::string_view key, const nlohmann::json& value, std::string_view label, std::string display = {});
  // A line of its own in text mode (selftest checks, walkthrough-style notes);
  // JSON gets the structured value under `key` as an array element.
  void Line(std::string_view key, const nlohmann::json& element, std::string text);

  // Binary results: into `path` when given, raw into stdout when it is a pipe
  // or file, else (terminal, --json) as hex.
  void Data(std::string_view key, std::span<const std::uint8_t> bytes, std::string_view label,
            const std::string& path);

  // Streamed data went to stdout itself (a pipe, or hex on a terminal): the
  // text results stay off it. JSON is unaffected (its data is collected).
  void StdoutTaken() { stdoutTaken_ = true; }

  // Prints everything collected (once, at the end of a successful command).
  void Flush();
  // Prints the error: on stderr in text mode, as the one JSON document in
  // JSON mode.
  void Error(const ToolError& error);
  // Text for the terminal only (prompts, progress, warnings): stderr.
  static void Note(std::string_view text);

 private:
  struct Row {
    std::string label, display;
    bool primary = false;
    bool detail = false;
  };
  nlohmann::json& Slot(std::string_view key);

  bool json_, quiet_, verbose_;
  nlohmann::json doc_ = nlohmann::json::object();
  std::vector<Row> rows_;
  std::vector<std::string> lines_;
  std::optional<std::vector<std::uint8_t>> raw_;
  bool stdoutTaken_ = false;
};

// Whole-file helpers; "-" or an empty path is stdin/stdout.
std::vector<std::uint8_t> ReadInput(const std::string& path);
void WriteFile(const std::string& path, std::span<const std::uint8_t> bytes);

// Writes all of `bytes` to `fd`; a ToolError names `name` when it fails.
void WriteAll(int fd, std::span<const std::uint8_t> bytes, const std::string& name);

// An output file that every command writes the same way: the bytes go to a
// new file beside `path`, which Commit() syncs to the disk and renames into
// its place. Until then `path` is as it was; a ReplacingFile that goes away
// without Commit() (a failure, Ctrl-C, a removed token) removes its
// temporary file and has the error say that `path` was left unchanged. A
// path that is not a regular file (a device such as /dev/null, a pipe) is
// written directly.
class ReplacingFile {
 public:
  explicit ReplacingFile(std::string path);
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  void Write(std::span<const std::uint8_t> bytes);
  void Commit();
  const std::string& path() const { return path_; }

 private:
  std::string path_;    // as given, for messages
  std::string target_;  // the file replaced (symbolic links followed)
  std::string temp_;    // empty when written directly
  int fd_ = -1;
  bool existed_ = false;
  bool committed_ = false;
};

}  // namespace smtool
