/*
 * Collects a command's results and prints them at the end in one form: a JSON document, bare
 * values, labelled rows or raw bytes. Field, Detail and Line store each value twice, in the
 * document and as text, and Flush picks one; Error replaces Flush when the command fails. File
 * output goes through ReplacingFile, which normally writes a temporary file and gives it the
 * target's name only in Commit. A ReplacingFile dropped without Commit leaves a note in a
 * process-wide list, which Error adds to its message.
 */
#include "output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/core.h>

#include "console.h"
#include "secmodule/secmodule_status.h"

namespace smtool {

namespace {

// What the outputs of a failed command are: "F left unchanged" for each
// file that a ReplacingFile gave up, for the error message.
std::vector<std::string>& UntouchedOutputs() {
  // Created at first use and never emptied, which suits a process that runs one command.
  static std::vector<std::string> notes;
  return notes;
}

}  // namespace

// The library's codes by their SM_E_ names; the token's words by their two
// bytes (SW_6A84), with the message of the public table.
std::string StatusName(std::uint16_t status) {
  if (SM_IsLibraryStatus(status)) return SM_StatusName(status);
  return fmt::format("SW_{:02X}{:02X}", status & 0xFF, status >> 8);
}

std::string StatusMessage(std::uint16_t status) {
  // Comes before the table because these words carry the number of tries left within them, which a
  // fixed text could not show.
  if (SM_SW_IS_WRONG_SECRET(status)) {
    return fmt::format("wrong PIN or password, {} tries left", SM_SW_TRIES_LEFT(status));
  }
  // A null from the table means the word is unknown to it; the two raw bytes are then shown
  // instead.
  if (const char* message = SM_StatusMessage(status)) return message;
  return fmt::format("the token answered status word {:02X} {:02X}", status & 0xFF, status >> 8);
}

// Never returns, and callers such as ParseNumber rely on that: they go on as if the bad case were
// gone.
void Usage(std::string message) { throw ToolError(Exit::kUsage, std::move(message)); }

std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

// `digits` is a minimum that does not count the 0x: 0x1f with 4 digits gives 0x001f, and a wider
// value is printed whole.
std::string HexWord(std::uint32_t value, int digits) { return fmt::format("0x{:0{}x}", value, digits); }

Output::Output(bool json, bool quiet, bool verbose) : json_(json), quiet_(quiet), verbose_(verbose) {}

// Follows a dotted key through nested objects and creates those that are absent: "a.b" yields
// doc_["a"]["b"]. A part that already holds a plain value cannot also be a parent; the JSON
// library throws there.
nlohmann::json& Output::Slot(std::string_view key) {
  nlohmann::json* node = &doc_;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = key.find('.', start);
    const std::string part(key.substr(start, dot == std::string_view::npos ? key.npos : dot - start));
    node = &(*node)[part];
    if (dot == std::string_view::npos) return *node;
    start = dot + 1;
  }
}

namespace {
std::string Display(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
  // Strings are taken out directly because dump() would put them in quotes.
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}
}  // namespace

// The document keeps the typed value, while `display` changes only the text for people; if it is
// empty, the text is made from the value.
void Output::Field(std::string_view key, const nlohmann::json& value, std::string_view label, std::string display,
                   bool primary) {
  Slot(key) = value;
  rows_.push_back({std::string(label), display.empty() ? Display(value) : std::move(display), primary, false});
}

// Left out of the text unless -v is given, but present in the JSON document in either case.
void Output::Detail(std::string_view key, const nlohmann::json& value, std::string_view label, std::string display) {
  Slot(key) = value;
  rows_.push_back({std::string(label), display.empty() ? Display(value) : std::move(display), false, true});
}

void Output::Line(std::string_view key, const nlohmann::json& element, std::string text) {
  // push_back turns a fresh, null slot into an array, so the first element needs no special case.
  Slot(key).push_back(element);
  lines_.push_back(std::move(text));
}

void Output::Data(std::string_view key, std::span<const std::uint8_t> bytes, std::string_view label,
                  const std::string& path) {
  if (!path.empty() && path != "-") {
    WriteFile(path, bytes);
    Field(std::string(key) + "_file", path, label, fmt::format("{} ({} bytes)", path, bytes.size()), true);
    return;
  }
  if (json_) {
    Field(key, Hex(bytes), label);
  } else if (IsTerminal(STDOUT_FILENO)) {
    Primary(key, Hex(bytes), label);
  } else {
    // Raw bytes wait for Flush, so a command that fails later puts none of them on stdout.
    raw_.emplace(bytes.begin(), bytes.end());
  }
}

void Output::Flush() {
  // Raw bytes have stdout to themselves: a label or row beside them would spoil the data for the
  // program that reads it.
  if (raw_) {
    WriteFile("-", *raw_);
    return;
  }
  if (stdoutTaken_ && !json_) return;
  if (json_) {
    const std::string text = doc_.dump(2) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return;
  }
  std::string text;
  if (quiet_) {
    // Quiet output is the primary values alone, one per line, without labels and without the texts
    // from Line.
    for (const Row& r : rows_) {
      if (r.primary) text += r.display + "\n";
    }
  } else {
    for (const std::string& l : lines_) text += l + "\n";
    // The column is as wide as the longest label shown plus its colon. With "length" and "path" it
    // is 7, so "path:" gets two spaces of padding before the separating one. Hidden details do not
    // widen it.
    std::size_t width = 0;
    for (const Row& r : rows_) {
      if (!r.detail || verbose_) width = std::max(width, r.label.size() + 1);
    }
    for (const Row& r : rows_) {
      if (r.detail && !verbose_) continue;
      text += fmt::format("{:<{}} {}\n", r.label + ":", width, r.display);
    }
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Output::Error(const ToolError& error) {
  std::string message = error.what();
  for (const std::string& note : UntouchedOutputs()) message += fmt::format(" ({})", note);
  if (json_) {
    nlohmann::json e = nlohmann::json::object();
    if (error.status()) {
      e["status"] = *error.status();
    } else {
      e["status"] = nullptr;
    }
    // Three cases: a failed library call gives its status name, a bad command line gives "usage",
    // and any other failure without a status gives "failure".
    e["name"] = error.status() ? nlohmann::json(StatusName(*error.status())) : nlohmann::json("usage");
    if (!error.status() && error.exit() != Exit::kUsage) e["name"] = "failure";
    e["message"] = message;
    e["exit"] = static_cast<int>(error.exit());
    const nlohmann::json doc = {{"error", e}};
    const std::string text = doc.dump(2) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return;
  }
  Note(fmt::format("smtool: {}", message));
}

void Output::Note(std::string_view text) {
  // The newline is added first so that text and newline go out in a single write.
  std::string line(text);
  line.push_back('\n');
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

std::vector<std::uint8_t> ReadInput(const std::string& path) {
  const bool useStdin = path.empty() || path == "-";
  const int fd = useStdin ? STDIN_FILENO : OpenForReading(path);
  if (fd < 0) throw ToolError(Exit::kFailure, fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  std::vector<std::uint8_t> data;
  std::uint8_t buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may change errno, so the read error is saved before the descriptor is closed.
      const int e = errno;
      if (!useStdin) ::close(fd);
      throw ToolError(Exit::kFailure, fmt::format("cannot read {}: {}", useStdin ? "stdin" : path, std::strerror(e)));
    }
    if (n == 0) break;
    data.insert(data.end(), buffer, buffer + n);
  }
  if (!useStdin) ::close(fd);
  return data;
}

// write() may take only part of the bytes, so the loop goes on from where it stopped until all are
// written or an error is thrown.
void WriteAll(int fd, std::span<const std::uint8_t> bytes, const std::string& name) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ToolError(Exit::kFailure, fmt::format("cannot write {}: {}", name, std::strerror(errno)));
    done += static_cast<std::size_t>(n);
  }
}

void WriteFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  if (path.empty() || path == "-") {
    WriteAll(STDOUT_FILENO, bytes, "stdout");
    return;
  }
  // If Write or Commit throws, the destructor of `file` removes the temporary file.
  ReplacingFile file(path);
  file.Write(bytes);
  file.Commit();
}

// A kOther target is opened and written in place, with temp_ left empty; other targets get a
// temporary file beside them. Commit and the destructor tell the two ways apart by whether temp_
// is empty.
ReplacingFile::ReplacingFile(std::string path) : path_(std::move(path)) {
  const Target kind = InspectTarget(path_, target_);
  existed_ = kind != Target::kMissing;
  if (kind == Target::kOther) {
    fd_ = OpenForWriting(path_);
    if (fd_ < 0) throw ToolError(Exit::kFailure, fmt::format("cannot write {}: {}", path_, std::strerror(errno)));
    return;
  }
  std::string why;
  fd_ = CreateBeside(target_, temp_, why);
  if (fd_ < 0) {
    throw ToolError(Exit::kFailure, fmt::format("cannot write {}: {} (making a temporary file beside it; {} left "
                                                "unchanged)",
                                                path_, why, path_));
  }
  // Registered as soon as the file exists, so a forced exit does not leave it behind; Commit and
  // the destructor withdraw it.
  RemoveOnForcedExit(temp_.c_str());
}

ReplacingFile::~ReplacingFile() {
  if (committed_) return;
  if (fd_ >= 0) ::close(fd_);
  // Output written in place cannot be undone, so there is no file to remove and no claim that the
  // target is unchanged.
  if (temp_.empty()) return;
  RemoveFile(temp_);
  RemoveOnForcedExit(nullptr);
  UntouchedOutputs().push_back(existed_ ? fmt::format("{} left unchanged", path_)
                                        : fmt::format("nothing written to {}", path_));
}

void ReplacingFile::Write(std::span<const std::uint8_t> bytes) { WriteAll(fd_, bytes, path_); }

void ReplacingFile::Commit() {
  const int fd = fd_;
  // Given up before anything can throw; otherwise the destructor would close the same descriptor a
  // second time.
  fd_ = -1;
  if (temp_.empty()) {
    // Some write errors appear only at close, so its result decides whether the output counts as
    // written.
    if (::close(fd) != 0) throw ToolError(Exit::kFailure, fmt::format("cannot write {}: {}", path_, std::strerror(errno)));
    committed_ = true;
    return;
  }
  // The data is synced before the rename step, so the target's name is not given to content that
  // may not have reached the disk.
  std::string why = SyncAndClose(fd);
  if (why.empty()) why = ReplaceWith(temp_, target_);
  // committed_ is still false here, so the destructor cleans up the temporary file and leaves the
  // note for Error.
  if (!why.empty()) throw ToolError(Exit::kFailure, fmt::format("cannot write {}: {}", path_, why));
  RemoveOnForcedExit(nullptr);
  committed_ = true;
}

}  // namespace smtool
