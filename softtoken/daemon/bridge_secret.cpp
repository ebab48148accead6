/*
 * Sets up and guards a loopback TCP listener: it parses the listen address, draws random bytes,
 * hands port and secret to the client's side through a file, and checks that a connecting client
 * knows the secret. BridgeHandshake is driven by repeated Advance calls on a non-blocking socket
 * and keeps its progress between them. The hello comes in first, a challenge made from the secret,
 * the hello and a fresh nonce goes out, and the answer is checked against the same three.
 * Functions that take an `error` string return false and fill it on failure.
 */
#include "daemon/bridge_secret.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>


namespace sm::softtoken {

bool ParseTcpListen(std::string_view text, std::uint16_t& port, std::string& error) {
  constexpr std::string_view kLoopback = "127.0.0.1:";
  if (text.substr(0, kLoopback.size()) != kLoopback) {
    error = "--tcp-listen takes 127.0.0.1:PORT (the listener is for this machine only), not '" + std::string(text) +
            "'";
    return false;
  }
  const std::string_view number = text.substr(kLoopback.size());
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The end check refuses trailing characters: "80x" parses as 80 but stops before the x.
  if (number.empty() || ec != std::errc() || end != number.data() + number.size() || value > 0xFFFF) {
    error = "--tcp-listen: '" + std::string(number) + "' is not a port (0 to 65535)";
    return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

bool FillRandom(std::uint8_t* bytes, std::size_t n, std::string& error) {
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on from what
  // is filled.
  while (filled < n) {
    const ssize_t got = getrandom(bytes + filled, n - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error = std::string("getrandom: ") + std::strerror(errno);
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteBridgeFile(const std::filesystem::path& path, std::uint16_t port, const BridgeSecret& secret,
                     std::string& error) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "port " + std::to_string(port) + "\nsecret ";
  for (std::uint8_t b : secret) {
    // High half first: 0x3F becomes "3f".
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0xF]);
  }
  text.push_back('\n');
  // Staged in the same directory because link() cannot cross file systems.
  std::string staged = path.string() + ".XXXXXX";
  const int fd = mkostemp(staged.data(), O_CLOEXEC);  // mode 0600
  std::string failed;
  if (fd < 0) {
    failed = std::string("cannot create a file beside it: ") + std::strerror(errno);
  } else if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || fsync(fd) != 0) {
    failed = std::string("write: ") + std::strerror(errno);
  }
  if (fd >= 0) ::close(fd);
  // link() fails when the name exists, whatever is there: nothing is ever
  // written through a link someone put in its place.
  if (failed.empty() && ::link(staged.c_str(), path.c_str()) != 0) {
    failed = errno == EEXIST ? std::string("exists already (left by an earlier run? remove it first)")
                             : std::string("link into place: ") + std::strerror(errno);
  }
  // Runs after success too: the contents then live on under `path`, and only the temporary name
  // goes.
  if (fd >= 0) ::unlink(staged.c_str());
  // The text holds the secret in hex.
  OPENSSL_cleanse(text.data(), text.size());
  if (!failed.empty()) error = "secret file " + path.string() + ": " + failed;
  const bool ok = failed.empty();
  return ok;
}

// Wipes the buffers only; the descriptor is left open for its owner.
BridgeHandshake::~BridgeHandshake() {
  OPENSSL_cleanse(hello_, sizeof hello_);
  OPENSSL_cleanse(nonce_, sizeof nonce_);
  OPENSSL_cleanse(answer_, sizeof answer_);
}

// Call again after kReading; got_ and challenged_ say where to resume. The loop runs once for the
// hello and once for the answer.
BridgeHandshake::State BridgeHandshake::Advance(const BridgeSecret& secret) {
  for (;;) {
    std::uint8_t* into = challenged_ ? answer_ : hello_;
    const std::size_t size = challenged_ ? sizeof answer_ : sizeof hello_;
    while (got_ < size) {
      // Asks for no more than the current message lacks, so later bytes stay in the socket for the
      // next reader.
      const ssize_t n = recv(fd_, into + got_, size - got_, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return State::kReading;
      if (n <= 0) return State::kEnded;
      got_ += static_cast<std::size_t>(n);
    }
    if (challenged_) {
      if (!devsvc::CheckAnswer(secret.data(), hello_, nonce_, answer_)) return State::kWrongAnswer;
      // The role was checked before the challenge went out, so anything but device is control
      // here.
      return devsvc::HelloRole(hello_) == devsvc::kRoleDevice ? State::kDevice : State::kControl;
    }
    const std::uint32_t role = devsvc::HelloRole(hello_);
    if (role != devsvc::kRoleDevice && role != devsvc::kRoleControl) return State::kUnknownRole;
    std::string error;
    if (!FillRandom(nonce_, sizeof nonce_, error)) return State::kFailed;
    std::uint8_t challenge[devsvc::kChallengeSize];
    devsvc::MakeChallenge(secret.data(), hello_, nonce_, challenge);
    // A fresh connection's send buffer takes these few bytes at once.
    const ssize_t sent = send(fd_, challenge, sizeof challenge, MSG_DONTWAIT | MSG_NOSIGNAL);
    OPENSSL_cleanse(challenge, sizeof challenge);
    // A partly sent challenge cannot be resumed, so it counts as failed.
    if (sent != static_cast<ssize_t>(sizeof challenge)) return State::kFailed;
    challenged_ = true;
    got_ = 0;
  }
}

}  // namespace sm::softtoken
