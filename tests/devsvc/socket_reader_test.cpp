#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "devsvc/request_reader.h"
#include "devsvc/socket_reader.h"
#include "devsvc/socket_writer.h"
#include "devsvc/wire_format.h"

namespace sm::devsvc {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Message(const RequestHeader& h, const Bytes& input) {
  const RequestHeader::Bytes header = Encode(h);
  Bytes m(header.begin(), header.end());
  m.insert(m.end(), input.begin(), input.end());
  return m;
}

Bytes Message(std::uint32_t tag, std::uint32_t code, const Bytes& input, std::uint32_t outLength) {
  return Message(RequestHeader{tag, code, static_cast<std::uint32_t>(input.size()), outLength}, input);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

bool Holds(std::span<const std::uint8_t> haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

Bytes Cut(Bytes b, std::size_t n) {
  b.resize(b.size() - n);
  return b;
}

// A connected stream socket pair; the test reads `reader`, a peer thread
// writes `writer` when asked.
class SocketPair {
 public:
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    reader = fds[0];
    writer = fds[1];
  }
  ~SocketPair() {
    if (peer_.joinable()) peer_.join();
    close(reader);
    if (writer >= 0) close(writer);
  }

  // Writes `bytes` from a peer thread (so that writes larger than the socket
  // buffer do not block the test), then ends the stream when `end` is set.
  void WriteFromPeer(Bytes bytes, bool end = true) {
    if (peer_.joinable()) peer_.join();
    peer_ = std::thread([this, bytes = std::move(bytes), end] {
      iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
      ASSERT_TRUE(SendAll(writer, &iov, 1));
      if (end) shutdown(writer, SHUT_WR);
    });
  }
  void Join() {
    if (peer_.joinable()) peer_.join();
  }

  int reader = -1;
  int writer = -1;

 private:
  std::thread peer_;
};

struct Expected {
  RequestHeader header;
  Bytes input;
};

struct StreamCase {
  const char* name;
  Bytes stream;                    // what the peer writes before it ends the stream
  std::vector<Expected> messages;  // what Next returns, in order
  RequestReader::Result last;      // what the call after them returns
};

std::vector<StreamCase> StreamCases() {
  const Bytes frame = {8, 0, 1, 0, 4, 0, 'p', 'i', 'n', '!'};
  Bytes longest(kMaxLength);
  std::iota(longest.begin(), longest.end(), std::uint8_t{0});
  return {
      {"one request", Message(1, kIoctlExchange, frame, 64), {{{1, kIoctlExchange, 10, 64}, frame}},
       RequestReader::Result::kEnd},
      {"pipelined, one without input and two of the longest",
       Concat({Message(2, kIoctlExchange, longest, kMaxLength), Message(3, kIoctlResetPipe, {}, 0),
               Message(4, kIoctlExchange, longest, 8)}),
       {{{2, kIoctlExchange, kMaxLength, kMaxLength}, longest},
        {{3, kIoctlResetPipe, 0, 0}, {}},
        {{4, kIoctlExchange, kMaxLength, 8}, longest}},
       RequestReader::Result::kEnd},
      {"input above the limit",
       Concat({Message(5, kIoctlRegister, Text("Global_E"), 0),
               Message(RequestHeader{6, kIoctlExchange, kMaxLength + 1, 8}, {})}),
       {{{5, kIoctlRegister, 8, 0}, Text("Global_E")}},
       RequestReader::Result::kTooLong},
      {"offer above the limit", Message(RequestHeader{7, kIoctlExchange, 0, kMaxLength + 1}, {}), {},
       RequestReader::Result::kTooLong},
      {"body cut short", Cut(Message(8, kIoctlExchange, frame, 64), 1), {}, RequestReader::Result::kEnd},
      {"header cut short", Bytes(10, 0), {}, RequestReader::Result::kEnd},
      {"nothing", {}, {}, RequestReader::Result::kEnd},
  };
}

TEST(RequestReader, ReadsTheMessagesOfAStream) {
  for (const StreamCase& c : StreamCases()) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    pair.WriteFromPeer(c.stream);
    RequestReader reader(pair.reader);
    RequestHeader header;
    std::span<const std::uint8_t> input;
    for (const Expected& e : c.messages) {
      ASSERT_EQ(reader.Next(header, input), RequestReader::Result::kMessage);
      EXPECT_EQ(header, e.header);
      EXPECT_EQ(Bytes(input.begin(), input.end()), e.input);
    }
    EXPECT_EQ(reader.Next(header, input), c.last);
    if (c.last == RequestReader::Result::kTooLong) {
      EXPECT_FALSE(header.WithinLimit());
    }
  }
}

// A Login frame: channel, command, length word, then the PIN.
const Bytes kPin = Text("PIN:4711-0815-secret");
Bytes LoginFrame() { return Concat({{1, 0, 2, 0, static_cast<std::uint8_t>(kPin.size()), 0}, kPin}); }

struct WipeCase {
  const char* name;
  Bytes stream;         // written before the first Next
  Bytes later;          // written after the first Next, before the second
  bool secondIsMessage; // what the second Next returns: a message, or the end
};

TEST(RequestReader, WipesARequestOnceItHasBeenHandedOver) {
  const Bytes login = Message(1, kIoctlExchange, LoginFrame(), 8);
  const Bytes next = Message(2, kIoctlExchange, {1, 0, 3, 0, 0, 0}, 8);
  const WipeCase cases[] = {
      {"the last request before the end", login, {}, false},
      {"pipelined behind it in the same write", Concat({login, next}), {}, true},
      {"arriving after it was read", login, next, true},
      {"cut short behind it", Concat({login, Cut(next, 3)}), {}, false},
  };
  for (const WipeCase& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    pair.WriteFromPeer(c.stream, c.later.empty());
    RequestReader reader(pair.reader);
    RequestHeader header;
    std::span<const std::uint8_t> input;
    ASSERT_EQ(reader.Next(header, input), RequestReader::Result::kMessage);
    EXPECT_EQ(Bytes(input.begin(), input.end()), LoginFrame());  // intact while it is in use
    pair.Join();
    if (!c.later.empty()) pair.WriteFromPeer(c.later);
    const auto second = reader.Next(header, input);
    EXPECT_EQ(second, c.secondIsMessage ? RequestReader::Result::kMessage : RequestReader::Result::kEnd);
    if (c.secondIsMessage) {
      EXPECT_EQ(header.tag, 2u);
    }
    EXPECT_FALSE(Holds(reader.storage(), kPin));
  }
}

// The SocketReader's ways of taking bytes out of its buffer, each applied to
// a secret that sits between a header and the next message.
struct TakeCase {
  const char* name;
  std::function<void(SocketReader&, std::size_t)> take;  // takes the secret's `n` bytes
};

TEST(SocketReader, LeavesNothingItHandedOverInItsBuffer) {
  const Bytes header = Text("HEADER..");
  const Bytes next = Text("the next message");
  const TakeCase cases[] = {
      {"consumed", [](SocketReader& r, std::size_t n) { r.Consume(n); }},
      {"taken, then the next fill", [](SocketReader& r, std::size_t n) {
         const auto view = r.Take(n);
         EXPECT_EQ(Bytes(view.begin(), view.end()), kPin);
       }},
      {"taken, then the next take", [](SocketReader& r, std::size_t n) {
         const auto view = r.Take(n);
         EXPECT_EQ(Bytes(view.begin(), view.end()), kPin);
         r.Take(0);
       }},
      {"read into a buffer", [](SocketReader& r, std::size_t n) {
         Bytes out(n);
         ASSERT_TRUE(r.ReadInto(out.data(), n));
         EXPECT_EQ(out, kPin);
       }},
      {"discarded", [](SocketReader& r, std::size_t n) { ASSERT_TRUE(r.ReadInto(nullptr, n)); }},
  };
  for (const TakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    pair.WriteFromPeer(Concat({header, kPin, next}));
    pair.Join();
    SocketReader reader(pair.reader, 256);
    ASSERT_TRUE(reader.Fill(header.size() + kPin.size() + next.size()));
    reader.Consume(header.size());
    EXPECT_FALSE(Holds(reader.storage(), header));
    c.take(reader, kPin.size());
    ASSERT_TRUE(reader.Fill(next.size()));
    EXPECT_FALSE(Holds(reader.storage(), kPin));
    EXPECT_EQ(Bytes(reader.view().begin(), reader.view().end()), next);
  }
}

// Bytes not yet taken move to the front of the buffer when a fill needs
// room behind them: the copy they leave behind is wiped whether the move
// overlaps it (more kept than consumed) or not.
struct CompactCase {
  const char* name;
  std::size_t consumed;  // bytes taken before the fill that moves the rest
  std::size_t kept;      // bytes not yet taken that it moves
};

TEST(SocketReader, MovingUntakenBytesLeavesNoSecondCopy) {
  const CompactCase cases[] = {
      {"fewer kept than consumed", 40, 20},
      {"more kept than consumed", 8, 30},
      {"as many kept as consumed", 24, 24},
  };
  for (const CompactCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes kept(c.kept);
    std::iota(kept.begin(), kept.end(), std::uint8_t{0x41});
    SocketPair pair;
    pair.WriteFromPeer(Concat({Bytes(c.consumed, 0x7e), kept}), false);
    SocketReader reader(pair.reader, 64);
    ASSERT_TRUE(reader.Fill(c.consumed + c.kept));
    reader.Consume(c.consumed);
    pair.Join();
    pair.WriteFromPeer(Text("more"));
    ASSERT_TRUE(reader.Fill(c.kept + 4));  // needs more: moves the kept bytes to the front first
    EXPECT_EQ(Bytes(reader.view().begin(), reader.view().begin() + c.kept), kept);
    // The last 8 kept bytes, once at the front and nowhere else.
    const Bytes tail(kept.end() - 8, kept.end());
    const auto storage = reader.storage();
    std::size_t copies = 0;
    for (auto it = storage.begin(); (it = std::search(it, storage.end(), tail.begin(), tail.end())) != storage.end(); ++it) {
      ++copies;
    }
    EXPECT_EQ(copies, 1u);
    EXPECT_FALSE(Holds(storage, Bytes(8, 0x7e)));
  }
}

TEST(SocketReader, ABodyReadPastTheBufferLeavesNoCopy) {
  // A secret longer than the buffer goes straight to its destination, or is
  // discarded through the buffer; no piece of it stays there.
  Bytes secret(1000);
  std::iota(secret.begin(), secret.end(), std::uint8_t{0x20});
  for (const bool discard : {false, true}) {
    SCOPED_TRACE(discard ? "discarded" : "read into a buffer");
    SocketPair pair;
    pair.WriteFromPeer(Concat({secret, Text("tail")}));
    SocketReader reader(pair.reader, 64);
    Bytes out(secret.size());
    ASSERT_TRUE(reader.ReadInto(discard ? nullptr : out.data(), secret.size()));
    if (!discard) {
      EXPECT_EQ(out, secret);
    }
    ASSERT_TRUE(reader.Fill(4));
    for (std::size_t at = 0; at + 8 <= secret.size(); ++at) {
      ASSERT_FALSE(Holds(reader.storage(), Bytes(secret.begin() + at, secret.begin() + at + 8))) << at;
    }
    reader.Consume(4);
    EXPECT_FALSE(Holds(reader.storage(), Text("tail")));
  }
}

TEST(SocketReader, FillWaitsForTheRestOfAMessage) {
  SocketPair pair;
  const Bytes message = Message(9, kIoctlExchange, Text("abcdef"), 16);
  SocketReader reader(pair.reader, 64);
  pair.WriteFromPeer(Bytes(message.begin(), message.begin() + 10), false);
  ASSERT_TRUE(reader.Fill(4));
  pair.Join();
  pair.WriteFromPeer(Bytes(message.begin() + 10, message.end()));
  ASSERT_TRUE(reader.Fill(message.size()));
  EXPECT_EQ(Bytes(reader.view().begin(), reader.view().end()), message);
  EXPECT_FALSE(reader.Fill(message.size() + 1));  // end of stream
  EXPECT_FALSE(reader.Fill(65));                  // more than the buffer holds
}

TEST(SocketReader, ReadIntoTakesALongBodyAndKeepsWhatFollows) {
  // A body four times the buffer goes straight to its destination; the next
  // message, read ahead behind it, stays buffered.
  SocketPair pair;
  Bytes body(256);
  std::iota(body.begin(), body.end(), std::uint8_t{1});
  const Bytes next = Message(10, kIoctlResetChannel, {0, 0, 0, 0}, 0);
  pair.WriteFromPeer(Concat({body, next}));
  SocketReader reader(pair.reader, 64);
  Bytes out(body.size());
  ASSERT_TRUE(reader.ReadInto(out.data(), out.size()));
  EXPECT_EQ(out, body);
  ASSERT_TRUE(reader.Fill(next.size()));
  EXPECT_EQ(Bytes(reader.view().begin(), reader.view().end()), next);
  reader.Consume(next.size());
  EXPECT_FALSE(reader.ReadInto(nullptr, 1));
}

TEST(SendAll, SendsEveryPieceInOrder) {
  SocketPair pair;
  Bytes a = Text("header.."), b, c(300000, 0x5A);  // `c` is larger than the socket buffer
  iovec iov[3] = {{a.data(), a.size()}, {b.data(), 0}, {c.data(), c.size()}};
  std::thread sender([&] {
    EXPECT_TRUE(SendAll(pair.writer, iov, 3));
    shutdown(pair.writer, SHUT_WR);
  });
  SocketReader reader(pair.reader, 4096);
  Bytes got(a.size() + c.size());
  const bool read = reader.ReadInto(got.data(), got.size());
  sender.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(got, Concat({a, c}));
}

TEST(SendAll, FailsWhenThePeerIsGone) {
  SocketPair pair;
  shutdown(pair.reader, SHUT_RDWR);
  Bytes a = Text("nobody reads this");
  iovec iov{a.data(), a.size()};
  EXPECT_FALSE(SendAll(pair.writer, &iov, 1));  // and no SIGPIPE ends the test
}

}  // namespace
}  // namespace sm::devsvc
