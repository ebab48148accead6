// Secrets (PIN, passwords): read from a file, a descriptor, a named
// environment variable or the terminal without echo; never from the command
// line unless the user insists (--pin, with a warning). Held in pages of
// their own, locked in RAM where the limit allows and kept out of dumps
// (console.h: AllocateSecretPages), wiped when it goes away, never printed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace smtool {

class SecretText {
 public:
  SecretText();
  ~SecretText();
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  // Appends one byte; false when the secret is longer than kMaxLength.
  bool Push(char c);
  void Clear();
  // Drops a trailing "\r".
  void TrimCarriageReturn();
  const char* c_str() const { return buffer_ != nullptr ? buffer_ : ""; }
  std::size_t size() const { return length_; }
  bool operator==(const SecretText& other) const;

  static constexpr std::size_t kMaxLength = 1024;

 private:
  static constexpr std::size_t kBufferSize = kMaxLength + 1;
  // Fixed capacity: never reallocated, so no copy is left behind. Null only
  // in a secret moved from, which holds nothing.
  char* buffer_;
  std::size_t length_ = 0;
};

// Where one secret comes from. `name` is the option stem ("pin",
// "new-pin", "password"), `what` the words for people ("PIN").
struct SecretSource {
  SecretSource(std::string optionName, std::string words) : name(std::move(optionName)), what(std::move(words)) {}

  std::string name, what;
  std::string file;
  int fd = -1;
  std::string env;
  std::string value;  // --NAME VALUE, visible in the process list
  bool valueGiven = false;

  bool given() const { return !file.empty() || fd >= 0 || !env.empty() || valueGiven; }
};

// Adds --NAME-file, --NAME-fd, --NAME-env and --NAME to `app`.
void AddSecretOptions(CLI::App& app, SecretSource& source);

// Reads the secret from the first source given; without one, asks on the
// terminal (twice when `confirm`). A usage error (exit 2) when nothing is
// given and there is no terminal.
SecretText ReadSecret(SecretSource& source, bool confirm = false);

}  // namespace smtool
