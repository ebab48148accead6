// smtool: the command-line tool over libsecmodule.so.
//
//   smtool [--device-dir DIR] [--json] [-q] [-v] [--pin-file F | --pin-fd N | --pin-env NAME] COMMAND ...
//
// Every invocation opens its own module (its own channel on the token), so a
// login lasts for one command: commands that need it log in first with the
// PIN from --pin-file, --pin-fd, --pin-env or the terminal.
#include <unistd.h>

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
  if (text.empty()) Usage(fmt::format("{}: a number is needed", what));
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* first = text.data() + (hex ? 2 : 0);
  const char* last = text.data() + text.size();
  std::uint32_t v = 0;
  const auto [end, error] = std::from_chars(first, last, v, hex ? 16 : 10);
  if (error != std::errc{} || end != last || *first == '-' || *first == '+') {
    Usage(fmt::format("{}: '{}' is not a number (decimal or 0x-hex)", what, text));
  }
  return v;
}

std::vector<std::uint8_t> ReadExactly(const std::string& path, std::size_t length, std::string_view what) {
  std::vector<std::uint8_t> data = ReadInput(path);
  if (data.size() != length) {
    const std::size_t got = data.size();
    Wipe(data.data(), data.size());
    Usage(fmt::format("{} in {} has {} bytes; {} are needed", what, path.empty() || path == "-" ? "stdin" : path, got,
                      length));
  }
  return data;
}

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

std::uint64_t FeedStream(ModuleSession& s, InputStream& in, const std::string& label,
                         const std::function<void(std::span<const std::uint8_t>)>& update,
                         const std::function<void(std::span<const std::uint8_t>)>& final) {
  std::vector<std::uint8_t> current(kPiece), next(kPiece);
  std::size_t currentLength = ReadFull(in.fd(), current, in.name());
  std::uint64_t done = 0;
  s.BeginTransfer(label, in.size());
  for (;;) {
    // One piece of read-ahead tells whether the current piece is the last.
    const std::size_t nextLength = currentLength == kPiece ? ReadFull(in.fd(), next, in.name()) : 0;
    if (nextLength == 0) {
      final(std::span(current.data(), currentLength));
      done += currentLength;
      break;
    }
    update(current);
    done += kPiece;
    s.TransferDone(done);
    current.swap(next);
    currentLength = nextLength;
  }
  s.EndTransfer();
  Wipe(current.data(), current.size());
  Wipe(next.data(), next.size());
  return done;
}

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

OutputSink::OutputSink(const std::string& path, const Output& out) {
  if (!path.empty() && path != "-") {
    fd_ = OpenForWriting(path);
    if (fd_ < 0) throw ToolError(Exit::kFailure, fmt::format("cannot write {}: {}", path, std::strerror(errno)));
    owned_ = true;
    path_ = path;
  } else if (out.json()) {
    mode_ = Mode::kCollect;
  } else {
    fd_ = STDOUT_FILENO;
    if (IsTerminal(STDOUT_FILENO)) mode_ = Mode::kHex;
  }
}

OutputSink::~OutputSink() {
  if (owned_) ::close(fd_);
}

void OutputSink::Write(std::span<const std::uint8_t> bytes) {
  written_ += bytes.size();
  if (mode_ == Mode::kCollect) {
    collected_.insert(collected_.end(), bytes.begin(), bytes.end());
    return;
  }
  std::string hex;
  std::span<const std::uint8_t> data = bytes;
  if (mode_ == Mode::kHex) {
    for (std::size_t i = 0; i < bytes.size(); i += 32) {
      hex += Hex(bytes.subspan(i, std::min<std::size_t>(32, bytes.size() - i))) + "\n";
    }
    data = {reinterpret_cast<const std::uint8_t*>(hex.data()), hex.size()};
  }
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw ToolError(Exit::kFailure,
                      fmt::format("cannot write {}: {}", owned_ ? path_ : "stdout", std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
}

void OutputSink::Report(Output& out, std::string_view key, std::string_view label) {
  if (mode_ == Mode::kCollect) {
    out.Field(key, Hex(collected_), label);
    out.Field("length", written_, "length");
  } else if (owned_) {
    out.Primary(std::string(key) + "_file", path_, label, fmt::format("{} ({} bytes)", path_, written_));
    out.Detail("length", written_, "length");
  }
  // Raw or hex stdout: the data was the output; nothing more is printed.
  if (mode_ != Mode::kCollect && !owned_) out.StdoutTaken();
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

Secrets: the PIN is read from --pin-file FILE (first line), --pin-fd N, --pin-env NAME, or the terminal
without echo; --pin VALUE works but other users can see it. Each smtool command opens its own channel,
so a login lasts for that one command.)";

bool WantsJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

}  // namespace

void BuildCommandLine(CLI::App& app, Globals& g, Action& run) {
  app.footer(kFooter);
  // Options are --name and -n on every system: CLI11's Windows default would
  // take an argument such as /tmp/data for a /name option. Subcommands
  // inherit this.
  app.allow_windows_style_options(false);
  app.fallthrough();
  app.require_subcommand(1);
  app.set_version_flag("--version", "smtool " SECMODULE_VERSION);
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

int Run(int argc, char** argv) {
  PrepareProcess();
  Globals g;
  CLI::App app{"smtool: the secmodule token from the command line"};
  Action run;
  BuildCommandLine(app, g, run);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    if (WantsJson(argc, argv)) {
      Output(true, false, false).Error(ToolError(Exit::kUsage, e.what()));
    } else {
      app.exit(e);
    }
    return static_cast<int>(Exit::kUsage);
  }

  Output out(g.json, g.quiet, g.verbose);
  try {
    if (!run) Usage("no command given (see smtool --help)");
    const Exit exit = run(out);
    out.Flush();
    return static_cast<int>(exit);
  } catch (const ToolError& e) {
    out.Error(e);
    return static_cast<int>(e.exit());
  } catch (const std::exception& e) {
    out.Error(ToolError(Exit::kFailure, fmt::format("unexpected failure: {}", e.what())));
    return static_cast<int>(Exit::kFailure);
  }
}

}  // namespace smtool
