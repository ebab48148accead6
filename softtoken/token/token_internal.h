// What the soft token's command files share: the in-memory state behind
// the Token's private types, the request view and the small frame helpers.
// Only token.cpp and the commands_*.cpp files include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/byte_order.h"
#include "base/chunk_size.h"
#include "token/blobs.h"
#include "token/token.h"

namespace sm::softtoken {

// ---------------------------------------------------------------------------
// In-memory state

struct Token::Channel {
  bool loggedIn = false;
  CipherStream encrypt, decrypt;
  CmacStream mac;
  Mdc2Aes hash;

  void EndKeyStreams() {
    encrypt.Reset();
    decrypt.Reset();
    mac.Reset();
  }
};

struct Token::WorkingKey {
  Family family;
  LockedBytes key;
  KeyProvenance provenance;  // where it came from: which exports it allows
};

struct Token::RsaEntry {
  RsaRecord record;
  RsaKey publicKey;
  // The private key, unsealed and built on its first use while a channel is
  // logged in and kept for the operations after it; dropped (and freed,
  // which clears its numbers) by DropPrivateKeys. Only ever in memory.
  RsaKey privateKey;
  bool basic = false;
  bool certified = false;  // a certificate slot refers to it
};

// A bounds-checked view of a request frame. Word(off) may only be called
// after Has(off + 2) or Need() said the frame is long enough.
class Token::Request {
 public:
  explicit Request(ByteView b) : b_(b) {}
  bool Has(std::size_t n) const { return b_.size() >= n; }
  std::uint16_t Word(std::size_t off) const { return LoadU16(b_.data() + off); }
  ByteView Bytes(std::size_t off, std::size_t n) const { return b_.subspan(off, n); }
  ByteView From(std::size_t off) const { return b_.subspan(off); }
  std::size_t size() const { return b_.size(); }

 private:
  ByteView b_;
};

// One entry of the dispatch table: the command's code, the shortest frame
// it accepts, whether its channel must be logged in, and its handler. The
// channel is null only for the open request, which has none yet.
struct Token::Command {
  std::uint16_t code;
  std::uint16_t minimumRequest;
  bool needsLogin;
  Response (*run)(Token& token, Channel* channel, const Request& r);
};

namespace detail {

inline Response Malformed() { return Response{true, {}}; }

// A string field of `words` words: the bytes before the terminator that
// pads an odd-length string.
inline ByteView StringField(ByteView padded) {
  if (!padded.empty() && padded.back() == 0) return padded.first(padded.size() - 1);
  return padded;
}

}  // namespace detail

}  // namespace sm::softtoken
