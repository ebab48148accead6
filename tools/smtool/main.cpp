// smtool: the command-line tool over libsecmodule.so.
//
//   smtool [--device-dir DIR] [--json] [-q] [-v] [--pin-file F | --pin-fd N | --pin-env NAME] COMMAND ...
//
// Every invocation opens its own module (its own channel on the token), so a
// login lasts for one command: commands that need it log in first with the
// PIN from --pin-file, --pin-fd, --pin-env or the terminal.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>

#include <fmt/core.h>

#include "commands.h"
#include "console.h"
#include "device.h"

namespace smtool {

// A number is decimal digits, or 0x followed by hex digits, and nothing
// else: no sign, no white space, and a leading 0 does not make it octal
// (010 is ten, as a user reading the help expects).
std::uint32_t ParseNumber(const std::string& text, std::string_view what) {
  // An empty text has to end here, since the sign test below reads the first character. Usage
  // throws, so nothing after a call to it runs.
  if (text.empty()) Usage(fmt::format("{}: a number is needed", what));
  // A bare "0x" is too short to count as hex. It is parsed as decimal instead, stops at the x
  // after the 0, and is refused because digits must reach the end of the text.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* first = text.data() + (hex ? 2 : 0);
  const char* last = text.data() + text.size();
  std::uint32_t v = 0;
  // from_chars reports a value beyond 32 bits as an error instead of wrapping it, so 4294967295 is
  // accepted and 4294967296 ends in the usage error.
  const auto [end, error] = std::from_chars(first, last, v, hex ? 16 : 10);
  if (error != std::errc{} || end != last || *first == '-' || *first == '+') {
    Usage(fmt::format("{}: '{}' is not a number (decimal or 0x-hex)", what, text));
  }
  return v;
}

// The Levenshtein distance: the fewest insertions, deletions and replacements of one character
// that turn `a` into `b`. A single row of the table is kept and overwritten for each character of
// `a`, so memory grows with `b` alone. "logn" against "login" gives 1, and an empty `a` gives the
// length of `b`.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // `diagonal` holds the previous row's value one column to the left, which the loop has already
    // overwritten in `row`.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // The three candidates are deleting a character of `a`, inserting one of `b`, and replacing
      // one, which costs nothing when the two are equal. At this point row[j] still belongs to the
      // previous row and row[j - 1] to the current one.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Reads the whole input before it compares the lengths, so the message can give the real size.
// Longer input is refused as well as shorter; nothing is cut or padded.
std::vector<std::uint8_t> ReadExactly(const std::string& path, std::size_t length, std::string_view what) {
  std::vector<std::uint8_t> data = ReadInput(path);
  if (data.size() != length) {
    const std::size_t got = data.size();
    // The bytes may be key material, so they are overwritten before Usage throws and the vector is
    // freed.
    Wipe(data.data(), data.size());
    Usage(fmt::format("{} in {} has {} bytes; {} are needed", what, path.empty() || path == "-" ? "stdin" : path, got,
                      length));
  }
  return data;
}

// Repeats read() until the buffer is full or the input ends, because a pipe or terminal may hand
// over fewer bytes than were asked for. A result shorter than the buffer therefore means end of
// input, which FeedStream and Peek rely on.
std::size_t ReadFull(int fd, std::span<std::uint8_t> buffer, const std::string& name) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;  // Ctrl-C: the next chunk reports the stop
    if (n < 0) throw ToolError(Exit::kFailure, fmt::format("cannot read {}: {}", name, std::strerror(errno)));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Passes the input on in pieces of kPiece bytes: `update` gets full pieces, and `final` is called
// once with the last one. That last piece may be full when the input is an exact multiple of
// kPiece, and it is empty when the input is. With two and a half pieces, `update` runs twice and
// `final` gets the half. Returns the number of bytes handed over.
std::uint64_t FeedStream(ModuleSession& s, InputStream& in, const std::string& label,
                         const std::function<void(std::span<const std::uint8_t>)>& update,
                         const std::function<void(std::span<const std::uint8_t>)>& final) {
  std::vector<std::uint8_t> current(kPiece), next(kPiece);
  std::size_t currentLength = in.Read(current);
  std::uint64_t done = 0;
  s.BeginTransfer(label, in.size());
  for (;;) {
    // One piece of read-ahead tells whether the current piece is the last.
    const std::size_t nextLength = currentLength == kPiece ? in.Read(next) : 0;
    if (nextLength == 0) {
      final(std::span(current.data(), currentLength));
      done += currentLength;
      break;
    }
    update(current);
    done += kPiece;
    // Replaces the progress count that OnChunk built up in whole chunks with the exact number of
    // bytes.
    s.TransferDone(done);
    // Swapping the buffers makes the read-ahead piece current without copying it, and the next
    // read reuses the old one.
    current.swap(next);
    currentLength = nextLength;
  }
  s.EndTransfer();
  Wipe(current.data(), current.size());
  Wipe(next.data(), next.size());
  return done;
}

// An empty path or "-" means stdin, which is borrowed: owned_ stays unset, so the destructor does
// not close it.
InputStream::InputStream(const std::string& path) {
  if (path.empty() || path == "-") {
    fd_ = STDIN_FILENO;
    name_ = "stdin";
  } else {
    fd_ = OpenForReading(path);
    if (fd_ < 0) throw ToolError(Exit::kFailure, fmt::format("cannot read {}: {}", path, std::strerror(errno)));
    owned_ = true;
    name_ = path;
  }
  size_ = RegularFileSize(fd_);
}

InputStream::~InputStream() {
  if (owned_) ::close(fd_);
}

// Hands out the bytes that Peek left over first, then fills the rest from the descriptor. With 16
// bytes peeked and a buffer of 100, it copies 16 and reads up to 84. As with ReadFull, a short
// result means the end of the input.
std::size_t InputStream::Read(std::span<std::uint8_t> buffer) {
  const std::size_t early = std::min(peeked_.size(), buffer.size());
  std::copy_n(peeked_.begin(), early, buffer.begin());
  peeked_.erase(peeked_.begin(), peeked_.begin() + static_cast<std::ptrdiff_t>(early));
  return early + ReadFull(fd_, buffer.subspan(early), name_);
}

// Shows the next bytes without consuming them; a later Read returns them again. The span is
// shorter than `length` if the input ends first. It points into peeked_, so it must not be used
// after another Peek, Read or Skip.
std::span<const std::uint8_t> InputStream::Peek(std::size_t length) {
  if (peeked_.size() < length) {
    const std::size_t had = peeked_.size();
    peeked_.resize(length);
    // The buffer is first grown to the full length, then cut back to what really arrived, so that
    // Read never hands out padding as data.
    peeked_.resize(had + ReadFull(fd_, std::span(peeked_).subspan(had), name_));
  }
  return std::span(peeked_).first(std::min(length, peeked_.size()));
}

// Drops bytes by peeking at them first, which also works on a pipe that cannot seek. It stops
// quietly at the end of the input.
void InputStream::Skip(std::size_t length) {
  const std::size_t n = std::min(length, Peek(length).size());
  peeked_.erase(peeked_.begin(), peeked_.begin() + static_cast<std::ptrdiff_t>(n));
  // The size is kept in step so that the progress total covers only what is left: 1000 bytes less
  // a skip of 16 leaves 984. It is held at 0 rather than wrapping when the size is smaller than
  // the skip.
  size_ = size_ >= n ? size_ - n : 0;
}

// The destination is chosen once, in this order: a named file, the JSON document, hex for a person
// at a terminal, and otherwise the initial mode_. A path wins over --json, in which case the
// document names the file instead of holding the data.
OutputSink::OutputSink(const std::string& path, const Output& out) {
  if (!path.empty() && path != "-") {
    file_ = std::make_unique<ReplacingFile>(path);
  } else if (out.json()) {
    mode_ = Mode::kCollect;
  } else if (IsTerminal(STDOUT_FILENO)) {
    mode_ = Mode::kHex;
  }
}

// If Report was never reached, destroying file_ here discards the temporary file, and an existing
// target that was to be replaced keeps its old content.
OutputSink::~OutputSink() = default;

void OutputSink::Write(std::span<const std::uint8_t> bytes) {
  written_ += bytes.size();
  if (file_) {
    file_->Write(bytes);
    return;
  }
  if (mode_ == Mode::kCollect) {
    collected_.insert(collected_.end(), bytes.begin(), bytes.end());
    return;
  }
  if (mode_ == Mode::kRaw) {
    WriteAll(STDOUT_FILENO, bytes, "stdout");
    return;
  }
  std::string hex;
  // 32 bytes make a line of 64 digits. Lines are not joined across calls: a Write of 40 bytes
  // prints one line of 64 digits and one of 16.
  for (std::size_t i = 0; i < bytes.size(); i += 32) {
    hex += Hex(bytes.subspan(i, std::min<std::size_t>(32, bytes.size() - i))) + "\n";
  }
  WriteAll(STDOUT_FILENO, {reinterpret_cast<const std::uint8_t*>(hex.data()), hex.size()}, "stdout");
}

// To be called once, after the last Write: a file output takes its final name only through the
// Commit here. Commit comes before the result rows, so a failure throws before success is
// recorded.
void OutputSink::Report(Output& out, std::string_view key, std::string_view label) {
  if (file_) {
    file_->Commit();
    const std::string& path = file_->path();
    out.Primary(std::string(key) + "_file", path, label, fmt::format("{} ({} bytes)", path, written_));
    out.Detail("length", written_, "length");
  } else if (mode_ == Mode::kCollect) {
    out.Field(key, Hex(collected_), label);
    out.Field("length", written_, "length");
  } else {
    // Raw or hex stdout: the data was the output; nothing more is printed.
    out.StdoutTaken();
  }
}

namespace {

constexpr const char* kFooter = R"(Exit codes:
  0  success
  1  other failure (the message says what failed and what to do)
  2  usage: a bad command line, or a PIN/password that cannot be read
  3  no token: the token or what serves it cannot be reached, the exchange failed, the token was removed,
     or what serves it stopped
  4  wrong PIN or secure-memory password
  5  PIN or password locked
  6  a signature or certificate that does not verify
  130  Ctrl-C while the PIN or password was asked for

Secrets: the PIN is read from --pin-file FILE (first line), --pin-fd N, --pin-env NAME, or the terminal
without echo; --pin VALUE works but other users can see it. Each smtool command opens its own channel,
so a login lasts for that one command.

Environment:
  SECMODULE_DEVICE_DIR  where the token's device service is looked for (POSIX; default /run/secmodule);
                        --device-dir takes its place
  SECMODULE_DEBUG       1: the library writes a debug log to standard error, one line per call, exchange,
                        bulk run, failure (with the system's error by name) and removal notice; never a
                        PIN, password, key or data byte (Windows: also to the debugger)
  SECMODULE_DEBUG_FILE  with SECMODULE_DEBUG: the log is appended to this file instead (created 0600; a
                        symbolic link in its place is refused))";

// Looks at the raw arguments because a failed parse may have stopped before it set the --json
// flag, and the error still has to come out in the form the caller asked for.
bool WantsJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

// The option `name` ("--pin-file", "-i") of `app` or of the commands above
// it, whose options it takes too.
const CLI::Option* FindOption(const CLI::App* app, const std::string& name) {
  // Goes up through the parents because the command line lets a subcommand take the options of the
  // commands above it.
  for (; app != nullptr; app = app->get_parent()) {
    if (const CLI::Option* o = app->get_option_no_throw(name)) return o;
  }
  return nullptr;
}

// With a filter, get_subcommands searches the declared subcommands; without one it lists only
// those that were parsed.
const CLI::App* FindSubcommand(const CLI::App* app, const std::string& name) {
  const auto found = app->get_subcommands([&](const CLI::App* c) { return c->check_name(name); });
  return found.empty() ? nullptr : found.front();
}

// What a parse error means in the command's words. The command line is
// walked as CLI11 walks it: options with their values, then subcommand
// names, so that a word where a subcommand is needed that names none is
// told as such, with the nearest name.
std::string ParseErrorMessage(const CLI::App& app, const CLI::ParseError& error, int argc, char** argv) {
  const CLI::App* current = &app;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") break;
    // A lone "-" is not an option but an argument, the usual name for stdin.
    if (word.size() > 1 && word[0] == '-') {
      if (word.find('=') != std::string::npos) continue;
      const CLI::Option* o = FindOption(current, word);
      // Skipping the value keeps it from being read as a command name: in "--pin-file login info"
      // the word login is a file name. A flag such as --json takes no value, so nothing is
      // skipped.
      if (o != nullptr && o->get_type_size_min() > 0 && o->get_expected_min() > 0) ++i;  // its value
      continue;
    }
    if (const CLI::App* sub = FindSubcommand(current, word)) {
      current = sub;
      path += (path.empty() ? "" : " ") + word;
      continue;
    }
    if (current->get_require_subcommand_min() == 0) continue;  // an argument of the command
    const std::string prefix = path.empty() ? "" : path + " ";
    std::string nearest;
    std::size_t best = std::string::npos;
    for (const CLI::App* c : current->get_subcommands([](const CLI::App*) { return true; })) {
      const std::size_t d = EditDistance(word, c->get_name());
      if (d < best) {
        best = d;
        nearest = c->get_name();
      }
    }
    // A suggestion only for a slip of the keyboard, not for another word.
    if (!nearest.empty() && best <= std::max<std::size_t>(2, nearest.size() / 3)) {
      return fmt::format("unknown subcommand '{}{}': did you mean '{}{}'? (see smtool {}--help)", prefix, word, prefix,
                         nearest, prefix);
    }
    return fmt::format("unknown subcommand '{}{}' (smtool {}--help lists them)", prefix, word, prefix);
  }
  const std::string where = path.empty() ? "smtool" : "smtool " + path;
  // The walk ended without meeting an unknown word, so what is wrong is a subcommand that was left
  // out; the message lists the choices.
  if (current->get_require_subcommand_min() > 0 && current->get_subcommands().empty()) {
    std::string names;
    for (const CLI::App* c : current->get_subcommands([](const CLI::App*) { return true; })) {
      names += (names.empty() ? "" : ", ") + c->get_name();
    }
    return fmt::format("{}: {} (see {} --help)", path.empty() ? "a command is needed" : path + " needs a subcommand",
                       names, where);
  }
  std::string text = error.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    // Only the part after the first ": " is kept, which is the list of arguments; CLI11's own
    // introduction is replaced.
    const std::size_t colon = text.find(": ");
    text = "unexpected argument: " + (colon == std::string::npos ? text : text.substr(colon + 2));
  }
  return fmt::format("{}: {} (see {} --help)", path.empty() ? "the command line" : path, text, where);
}

}  // namespace

void BuildCommandLine(CLI::App& app, Globals& g, Action& run) {
  app.footer(kFooter);
  // Options are --name and -n on every system: CLI11's Windows default would
  // take an argument such as /tmp/data for a /name option. Subcommands
  // inherit this.
  app.allow_windows_style_options(false);
  // Lets a global option stand after the command name too, as in "smtool info --json".
  app.fallthrough();
  app.require_subcommand(1);
  app.set_version_flag("--version", "smtool " SECMODULE_VERSION,
                       "print smtool's version, which is the secmodule packages' version (info and diag also "
                       "show the library's version record, a fixed value of the library's interface)");
  AddDeviceOptions(app, g);
  app.add_flag("--json", g.json, "print exactly one JSON document on stdout");
  app.add_flag("-q,--quiet", g.quiet, "print only the results' values; no progress");
  app.add_flag("-v,--verbose", g.verbose, "print more detail");
  AddSecretOptions(app, g.pin);

  AddInfoCommands(app, g, run);
  AddAuthCommands(app, g, run);
  AddSymmetricCommands(app, g, run);
  AddDataCommands(app, g, run);
  AddRsaCommands(app, g, run);
  AddSelftestCommand(app, g, run);
}

// Turns every outcome into an exit code. Parsing only fills `g` and `run`; the command itself runs
// afterwards, inside the try block whose handlers report its failures.
int Run(int argc, char** argv) {
  PrepareProcess();
  Globals g;
  CLI::App app{"smtool: the secmodule token from the command line"};
  Action run;
  BuildCommandLine(app, g, run);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 ends the parse with an exception for --help and --version as well; exit code 0 tells
    // them from real errors, and app.exit prints their text.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    Output(WantsJson(argc, argv), false, false).Error(ToolError(Exit::kUsage, ParseErrorMessage(app, e, argc, argv)));
    return static_cast<int>(Exit::kUsage);
  }

  Output out(g.json, g.quiet, g.verbose);
  try {
    if (!run) Usage("no command given (see smtool --help)");
    const Exit exit = run(out);
    // Results are printed only once the command has returned. A command that throws skips this, so
    // with --json the error document is the one document on stdout.
    out.Flush();
    return static_cast<int>(exit);
  } catch (const ToolError& e) {
    // The stack is unwound before this handler runs, so a ReplacingFile local to the command has
    // already left its note for Error to add.
    out.Error(e);
    return static_cast<int>(e.exit());
  } catch (const std::exception& e) {
    out.Error(ToolError(Exit::kFailure, fmt::format("unexpected failure: {}", e.what())));
    return static_cast<int>(Exit::kFailure);
  }
}

}  // namespace smtool
