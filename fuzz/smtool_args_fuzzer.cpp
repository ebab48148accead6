// smtool's input parsing: the command line, numbers and secret files.
//
// Input: words separated by NUL bytes. They become smtool's argv (after
// "smtool"), parsed by the tool's own command line without running the
// command; each word also goes through ParseNumber; and the whole input is
// read as a --pin-file. Checked besides the sanitizers: parsing ends with a
// result or with one of the tool's own errors (a usage error for bad
// numbers and secrets), a number is accepted exactly when the word spells
// it (worked out apart from the tool's own reading), and a
// secret read from a file is its first line, not empty, without its line
// feed and within the length limit.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "secrets.h"

namespace {

constexpr std::size_t kMaxWords = 32;

std::string* secretFile = nullptr;

[[noreturn]] void Fault(const char* what, const std::string& word) {
  std::fprintf(stderr, "smtool_args: %s ('%s')\n", what, word.c_str());
  std::abort();
}

void ParseCommandLine(const std::vector<std::string>& words) {
  std::vector<const char*> argv = {"smtool"};
  for (const std::string& w : words) argv.push_back(w.c_str());
  smtool::Globals g;
  CLI::App app{"smtool"};
  smtool::Action run;
  smtool::BuildCommandLine(app, g, run);
  try {
    app.parse(static_cast<int>(argv.size()), const_cast<char**>(argv.data()));
  } catch (const CLI::ParseError&) {
    // A usage error (or --help), as smtool reports it.
  } catch (const smtool::ToolError& e) {
    if (e.exit() != smtool::Exit::kUsage) Fault("a parse failure that is not a usage error", e.what());
  }
}

// The number a word spells under the rules smtool's numbers follow
// (decimal digits, or 0x and hex digits, to the end; no sign, no white
// space, no octal), worked out here digit by digit; nothing when it spells
// none or one above 32 bits.
std::optional<std::uint32_t> Spelled(const std::string& w) {
  std::size_t i = 0;
  unsigned base = 10;
  if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
    base = 16;
    i = 2;
  }
  if (i == w.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; i < w.size(); ++i) {
    const char c = w[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

void ParseNumbers(const std::vector<std::string>& words) {
  for (const std::string& w : words) {
    std::optional<std::uint32_t> value;
    try {
      value = smtool::ParseNumber(w, "fuzz");
    } catch (const smtool::ToolError& e) {
      if (e.exit() != smtool::Exit::kUsage) Fault("a refused number that is not a usage error", w);
    }
    const std::optional<std::uint32_t> spelled = Spelled(w);
    if (value != spelled) Fault(value ? "ParseNumber accepted a word that is not that number" : "ParseNumber refused a number", w);
  }
}

void ReadSecretFile(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(*secretFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  smtool::SecretSource source("pin", "PIN");
  source.file = *secretFile;
  std::size_t line = 0;
  while (line < size && data[line] != '\n') ++line;
  if (line > 0 && line <= size && data[line - 1] == '\r') --line;
  try {
    const smtool::SecretText secret = smtool::ReadSecret(source);
    if (secret.size() == 0 || secret.size() > smtool::SecretText::kMaxLength) Fault("secret of a bad length", "");
    if (secret.size() != line || std::memcmp(secret.c_str(), data, line) != 0) {
      Fault("secret differs from the file's first line", "");
    }
  } catch (const smtool::ToolError& e) {
    if (e.exit() != smtool::Exit::kUsage) Fault("a refused secret that is not a usage error", e.what());
    if (line > 0 && line <= smtool::SecretText::kMaxLength) Fault("a good first line was refused", e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::filesystem::path base =
      std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
  std::string pattern = (base / "fuzz-smtool-XXXXXX").string();
  const int fd = mkstemp(pattern.data());
  if (fd < 0) Fault("mkstemp", pattern);
  close(fd);
  secretFile = new std::string(pattern);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < size && words.size() < kMaxWords; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (words.size() < kMaxWords && !word.empty()) words.push_back(word);
  ParseCommandLine(words);
  ParseNumbers(words);
  ReadSecretFile(data, size);
  return 0;
}
