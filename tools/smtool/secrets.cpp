/*
 * Collects one secret into a wiped, fixed-size page buffer from a file, a descriptor, an
 * environment variable, the command line or the terminal. AddSecretOptions binds the command-line
 * options to a SecretSource, and after parsing, ReadSecret takes the first source that is set, in
 * that order. Files and descriptors go through ReadLine, the terminal through FromTerminal, and
 * the other two are copied in byte by byte. All of them fill a SecretText through a bounded
 * append, and a failure leaves as a ToolError that names the source but not the secret.
 */
#include "secrets.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "console.h"
#include "output.h"

namespace smtool {

// The pages come zeroed, so the buffer is always NUL-terminated.
SecretText::SecretText() : buffer_(static_cast<char*>(AllocateSecretPages(kBufferSize))) {}

SecretText::~SecretText() { FreeSecretPages(buffer_, kBufferSize); }

// The pages change owner without being copied. The source keeps a null buffer and length 0, so its
// c_str() yields "" and its Push() refuses.
SecretText::SecretText(SecretText&& other) noexcept : buffer_(std::exchange(other.buffer_, nullptr)), length_(other.length_) {
  other.length_ = 0;
}

// The old secret is wiped before the swap, so `other` leaves with this object's cleared pages and
// frees them in its own destructor.
SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    Clear();
    std::swap(buffer_, other.buffer_);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

// The limit keeps the last of the 1025 bytes out of reach, so the terminating NUL survives: byte
// 1024 goes to index 1023, and the next one is refused.
bool SecretText::Push(char c) {
  if (buffer_ == nullptr || length_ >= kMaxLength) return false;
  buffer_[length_++] = c;
  return true;
}

void SecretText::Clear() {
  if (buffer_ != nullptr) Wipe(buffer_, kBufferSize);
  length_ = 0;
}

// "1234\r" has length 5. The "\r" at index 4 becomes the NUL and the length drops to 4, so size()
// and c_str() agree.
void SecretText::TrimCarriageReturn() {
  if (length_ > 0 && buffer_[length_ - 1] == '\r') buffer_[--length_] = '\0';
}

// Comparing the lengths first keeps memcmp inside both buffers.
bool SecretText::operator==(const SecretText& other) const {
  return length_ == other.length_ && std::memcmp(c_str(), other.c_str(), length_) == 0;
}

// The options write straight into `s`, and the callback below captures it by reference, so `s`
// must outlive the parse.
void AddSecretOptions(CLI::App& app, SecretSource& s) {
  app.add_option("--" + s.name + "-file", s.file, "file whose first line is the " + s.what)->type_name("FILE");
  app.add_option("--" + s.name + "-fd", s.fd, "read the " + s.what + " from this open descriptor (one line)")
      ->type_name("FD");
  app.add_option("--" + s.name + "-env", s.env, "name of an environment variable that holds the " + s.what)
      ->type_name("NAME");
  // The flag tells an empty value from an option that was not given: the former must end in
  // ReadSecret's "is empty" error, not in a prompt.
  app.add_option("--" + s.name, s.value, "the " + s.what + " itself (visible to other users; prefer the above)")
      ->each([&s](const std::string&) { s.valueGiven = true; });
}

namespace {

// Reads one line (without its "\n") from `fd`, byte by byte so that nothing
// after the line is consumed.
void ReadLine(int fd, SecretText& out, const std::string& from, const SecretSource& s) {
  while (true) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    // A signal breaks the read with EINTR. Only Ctrl-C ends the command here; after another signal
    // the same byte is asked for again.
    if (n < 0 && errno == EINTR) {
      if (Interrupted()) throw ToolError(Exit::kInterrupted, fmt::format("interrupted while reading the {}", s.what));
      continue;
    }
    if (n < 0) throw ToolError(Exit::kUsage, fmt::format("cannot read the {} from {}: {}", s.what, from, std::strerror(errno)));
    // End of file ends the line too, so a file without a final newline works.
    if (n == 0 || c == '\n') break;
    if (!out.Push(c)) {
      throw ToolError(Exit::kUsage,
                      fmt::format("the {} from {} is longer than {} bytes", s.what, from, SecretText::kMaxLength));
    }
  }
  // A line that ends in "\r\n" gives the same secret as one that ends in "\n".
  out.TrimCarriageReturn();
}

SecretText FromTerminal(const SecretSource& s, const std::string& prompt) {
  SecretText secret;
  std::string why;
  switch (AskWithoutEcho(prompt, secret, why)) {
    case Ask::kOk:
      return secret;
    case Ask::kNoTerminal:
      throw ToolError(Exit::kUsage, fmt::format("the {} is needed and there is no terminal to ask on: give --{}-file "
                                                "FILE, --{}-fd N or --{}-env NAME",
                                                s.what, s.name, s.name, s.name));
    case Ask::kTooLong:
      throw ToolError(Exit::kUsage, fmt::format("the {} from the terminal is longer than {} bytes", s.what,
                                                SecretText::kMaxLength));
    case Ask::kInterrupted:
      throw ToolError(Exit::kInterrupted, fmt::format("interrupted by Ctrl-C while asking for the {}", s.what));
    case Ask::kFailed:
      break;
  }
  throw ToolError(Exit::kUsage, fmt::format("cannot read the {} from the terminal: {}", s.what, why));
}

}  // namespace

// `s` is not const because a value from the command line is wiped in it after use.
SecretText ReadSecret(SecretSource& s, bool confirm) {
  SecretText secret;
  std::string from;
  if (!s.file.empty()) {
    from = s.file;
    const int fd = OpenForReading(s.file);
    if (fd < 0) throw ToolError(Exit::kUsage, fmt::format("cannot read the {} from {}: {}", s.what, s.file, std::strerror(errno)));
    // The descriptor is a plain int, so it has to be closed by hand when ReadLine throws as well.
    try {
      ReadLine(fd, secret, from, s);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
  } else if (s.fd >= 0) {
    // This descriptor belongs to the caller and stays open. As ReadLine stops right after the
    // newline, a second secret can be read from the next line of the same descriptor.
    from = fmt::format("descriptor {}", s.fd);
    ReadLine(s.fd, secret, from, s);
  } else if (!s.env.empty()) {
    from = "$" + s.env;
    const char* value = std::getenv(s.env.c_str());
    if (value == nullptr) throw ToolError(Exit::kUsage, fmt::format("the environment variable {} (--{}-env) is not set", s.env, s.name));
    // Environment and command-line values are taken whole: no cut at a newline and no "\r"
    // trimmed.
    for (const char* p = value; *p != '\0'; ++p) {
      if (!secret.Push(*p)) throw ToolError(Exit::kUsage, fmt::format("the {} in {} is too long", s.what, from));
    }
  } else if (s.valueGiven) {
    from = "--" + s.name;
    Output::Note(fmt::format("smtool: warning: --{} puts the {} where other users can see it (ps, /proc); prefer "
                             "--{}-file, --{}-fd or --{}-env",
                             s.name, s.what, s.name, s.name, s.name));
    for (char c : s.value) {
      if (!secret.Push(c)) throw ToolError(Exit::kUsage, fmt::format("the {} given with --{} is too long", s.what, s.name));
    }
    Wipe(s.value.data(), s.value.size());
  } else {
    secret = FromTerminal(s, fmt::format("{}: ", s.what));
    // Only typed input is asked for twice, since a typing error would go unseen without echo. The
    // other sources ignore `confirm`.
    if (confirm) {
      SecretText again = FromTerminal(s, fmt::format("{} again: ", s.what));
      if (!(again == secret)) throw ToolError(Exit::kUsage, fmt::format("the two {}s differ", s.what));
    }
    from = "the terminal";
  }
  // Holds for every source, for example a file whose first line is blank: an empty secret is
  // refused before a caller can send it to the token.
  if (secret.size() == 0) throw ToolError(Exit::kUsage, fmt::format("the {} from {} is empty", s.what, from));
  return secret;
}

}  // namespace smtool
