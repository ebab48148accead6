#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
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
