// The subcommands. Each Add* function registers its subcommands on `app`;
// the one the user picks stores its action in `run`, which main calls after
// parsing, with the Output to fill. An action returns the exit code of a
// command that completed (most return Exit::kOk) and throws ToolError on
// failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/chunk_size.h"
#include "output.h"
#include "module_session.h"

namespace smtool {

using Action = std::function<Exit(Output&)>;

void AddInfoCommands(CLI::App& app, Globals& g, Action& run);
void AddAuthCommands(CLI::App& app, Globals& g, Action& run);
void AddSymmetricCommands(CLI::App& app, Globals& g, Action& run);
void AddDataCommands(CLI::App& app, Globals& g, Action& run);
void AddRsaCommands(CLI::App& app, Globals& g, Action& run);
void AddSelftestCommand(CLI::App& app, Globals& g, Action& run);

// The whole command line: global options and every subcommand, registered
// on `app`; parsing stores the chosen command's action in `run` and runs
// nothing.
void BuildCommandLine(CLI::App& app, Globals& g, Action& run);

// Parses the command line and runs the command; returns the exit code.
int Run(int argc, char** argv);

// A number given as decimal or 0x-hex; a usage error names `what` otherwise.
std::uint32_t ParseNumber(const std::string& text, std::string_view what);

// The edit distance (insertions, deletions, substitutions) between two
// words, for suggesting the nearest command name.
std::size_t EditDistance(std::string_view a, std::string_view b);

// Reads all of `path` and checks that it holds exactly `length` bytes.
std::vector<std::uint8_t> ReadExactly(const std::string& path, std::size_t length, std::string_view what);

// Reads up to buffer.size() bytes, fewer only at the end of the input.
std::size_t ReadFull(int fd, std::span<std::uint8_t> buffer, const std::string& name);

// Streams go in pieces of 64 chunks: a multiple of every block size, long
// enough for the two-in-flight pipeline to pay off, short enough to show
// progress and to be stopped.
inline constexpr std::size_t kPiece = 64 * sm::kChunkSize;

class InputStream;

// Feeds `in` to a token stream piece by piece, with progress on `s`: every
// piece but the last goes to `update` (always kPiece bytes), the last one
// (possibly short or empty) to `final`. Returns the bytes fed.
std::uint64_t FeedStream(ModuleSession& s, InputStream& in, const std::string& label,
                         const std::function<void(std::span<const std::uint8_t>)>& update,
                         const std::function<void(std::span<const std::uint8_t>)>& final);

// An input file or stdin, opened for streaming.
class InputStream {
 public:
  explicit InputStream(const std::string& path);
  ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;
  const std::string& name() const { return name_; }
  std::uint64_t size() const { return size_; }  // 0 when unknown (a pipe); less what Skip() dropped
  // Reads up to buffer.size() bytes, fewer only at the end of the input.
  std::size_t Read(std::span<std::uint8_t> buffer);
  // The first `length` bytes still to come (fewer at the end of the input),
  // which Read() returns again unless Skip() drops them.
  std::span<const std::uint8_t> Peek(std::size_t length);
  void Skip(std::size_t length);

 private:
  std::vector<std::uint8_t> peeked_;
  int fd_ = -1;
  bool owned_ = false;
  std::string name_;
  std::uint64_t size_ = 0;
};

// Where streamed output goes: a file, raw stdout (pipe or file), hex on a
// terminal, or collected for the JSON document.
class OutputSink {
 public:
  OutputSink(const std::string& path, const Output& out);
  ~OutputSink();
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;
  void Write(std::span<const std::uint8_t> bytes);
  // Once the command has succeeded: puts the file in its place, and adds
  // what the sink did to the results (file name, length, JSON hex). A sink
  // that goes away without it leaves its file as it was.
  void Report(Output& out, std::string_view key, std::string_view label);

 private:
  enum class Mode { kRaw, kHex, kCollect };
  Mode mode_ = Mode::kRaw;
  std::unique_ptr<ReplacingFile> file_;
  std::uint64_t written_ = 0;
  std::vector<std::uint8_t> collected_;
};

}  // namespace smtool
