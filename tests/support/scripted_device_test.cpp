// Drives the scripted device with a raw client socket, byte by byte on the
// wire, so the double itself is known to be right before the library's
// tests lean on it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "devsvc/device_directory.h"
#include "platform/linux/object_files.h"
#include "support/bridge_client.h"
#include "support/scripted_device.h"
#include "support/temp_device_dir.h"

namespace sm::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the scripted device by talking to it over real sockets and comparing what comes back. A
// typical test queues replies with Push, connects a RawClient, sends requests, compares the
// replies, and then looks at the device's own log, counters and violations. RawClient connects in
// its constructor, so the device has to exist first, and a reply has to be queued before the
// request meant to take it. Reads block until bytes arrive, which puts the checks that follow
// after the device's work; where no reply is due, the tests call one of the WaitFor methods
// instead.
Bytes Text(std::string_view s) { return {s.begin(), s.end()}; }

// Needs four readable bytes at p. Building the value by shifts makes it independent of the host's
// byte order and alignment: 00 00 01 00 gives 0x10000.
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Holds a reply without its length field, which survives as output.size(). The defaulted equality
// lets one EXPECT_EQ check tag, error and output together.
struct WireReply {
  std::uint32_t tag = 0;
  std::uint32_t error = 0;
  Bytes output;
  bool operator==(const WireReply&) const = default;
};

// GoogleTest prints a failed comparison through this. The cast to int matters, since a uint8_t
// would be streamed as a character.
std::ostream& operator<<(std::ostream& os, const WireReply& r) {
  os << "{tag " << r.tag << ", error " << r.error << ", output";
  for (std::uint8_t b : r.output) os << ' ' << static_cast<int>(b);
  return os << '}';
}

// A client speaking the wire format directly.
class RawClient {
 public:
  // A failed connection does not throw: connected() turns false and error() keeps the errno, so
  // tests can also assert a refusal.
  explicit RawClient(const std::filesystem::path& dir) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir / devsvc::DeviceSocketName()).string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    Connect(reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  // A client of the TCP form, on 127.0.0.1:port.
  explicit RawClient(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    Connect(reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  // After a failed connect fd_ is already -1 and there is nothing to close. Copying is deleted
  // because two owners would close the same descriptor.
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int error() const { return error_; }
  int fd() const { return fd_; }

  // One request message in one sendmsg; a length may be given that does
  // not match the input, to send a malformed request.
  void Send(std::uint32_t tag, std::uint32_t code, const Bytes& input, std::uint32_t outLength,
            std::optional<std::uint32_t> inLength = std::nullopt) {
    std::uint8_t header[16];
    // An explicit inLength changes the header field alone; the bytes that follow are still the
    // whole input.
    const std::uint32_t fields[4] = {tag, code, inLength.value_or(static_cast<std::uint32_t>(input.size())),
                                     outLength};
    for (int f = 0; f < 4; ++f) {
      // Least significant byte first, so an outLength of 260 goes out as 04 01 00 00.
      for (int i = 0; i < 4; ++i) header[4 * f + i] = static_cast<std::uint8_t>(fields[f] >> (8 * i));
    }
    iovec iov[2] = {{header, sizeof header}, {const_cast<std::uint8_t*>(input.data()), input.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    // With no input the second entry is left out and the message is the 16-byte header alone.
    msg.msg_iovlen = input.empty() ? 1 : 2;
    // MSG_NOSIGNAL makes a connection closed by the device show up as a failed assertion, where
    // SIGPIPE would end the whole test program. ASSERT_EQ returns from Send only, so the calling
    // test carries on.
    ASSERT_EQ(sendmsg(fd_, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof header + input.size()));
  }

  // Exactly `n` bytes, or nullopt when the connection ends first.
  std::optional<Bytes> ReadBytes(std::size_t n) {
    // A stream may hand over a message in pieces, so the loop collects until n bytes are there.
    // For n of 0 it returns an empty vector without touching the socket; a partial read cut off by
    // the end is dropped.
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = recv(fd_, out.data() + got, n - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        // EAGAIN here means that the receive timeout set in Connect ran out, which is reported
        // apart from an ordinary close.
        if (r < 0 && errno == EAGAIN) ADD_FAILURE() << "no reply within the hang guard";
        return std::nullopt;
      }
      got += static_cast<std::size_t>(r);
    }
    return out;
  }

  // One reply message, or nullopt at end of file.
  std::optional<WireReply> Read() {
    // The reply header is three 32-bit fields: tag, error and output length.
    const std::optional<Bytes> header = ReadBytes(12);
    if (!header) return std::nullopt;
    WireReply reply{Le32(header->data()), Le32(header->data() + 4), {}};
    // The length field is taken at its word, so a reply announcing more than it carries would
    // leave this waiting. Tests of such replies use ReadBytes with a known size.
    const std::optional<Bytes> body = ReadBytes(Le32(header->data() + 8));
    if (!body) return std::nullopt;
    reply.output = *body;
    return reply;
  }

  // True when the device has closed the connection (and sent nothing more).
  bool AtEnd() {
    // A byte that does arrive is consumed and makes the result false, as does a timeout.
    std::uint8_t byte;
    ssize_t r;
    do {
      r = recv(fd_, &byte, 1, 0);
    } while (r < 0 && errno == EINTR);
    // A reset counts as closed too, because a peer that closes with unread input may cause one in
    // place of a plain end of file.
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }

 private:
  void Connect(const sockaddr* addr, socklen_t length) {
    if (connect(fd_, addr, length) != 0) {
      // Saved before close, which may overwrite errno.
      error_ = errno;
      close(fd_);
      fd_ = -1;
      return;
    }
    // Hang guard only: a double that never answers fails the test.
    timeval guard{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  }

  int fd_ = -1;
  int error_ = 0;
};

using RequestFields = std::tuple<int, std::uint32_t, std::uint32_t, Bytes, std::uint32_t>;

// Flattens the log into tuples, in log order, so a test can compare it with a literal list in one
// step.
std::vector<RequestFields> Fields(const std::vector<Request>& log) {
  std::vector<RequestFields> out;
  for (const Request& r : log) out.emplace_back(r.connection, r.tag, r.code, r.input, r.outLength);
  return out;
}

TEST(ScriptedDevice, RecordsEveryRequestAndAnswersExchangesFromTheQueueThenTheDefault) {
  TempDeviceDir dir;
  ScriptedDevice device(dir.path());
  // Frame puts two 16-bit values, low byte first, ahead of the data: 0x9000 and 2 become 00 90 02
  // 00, followed by AB CD.
  device.Push(Reply::Ok(Frame(0x9000, 2, {0xAB, 0xCD})));
  device.Push(Reply::Ok(Frame(0x6A80, 0)));
  device.SetDefaultExchangeReply(Reply::Ok(Frame(0x1234, 0x0102)));

  RawClient a(dir.path());
  RawClient b(dir.path());
  ASSERT_TRUE(a.connected());
  ASSERT_TRUE(b.connected());

  // Both connections draw on one reply queue. Client a takes the first entry and b the second, the
  // reset in between takes none, and a's last exchange finds the queue empty and gets the default.
  a.Send(1, kCodeExchange, {1, 2, 3}, 260);
  EXPECT_EQ(a.Read(), (WireReply{1, 0, {0x00, 0x90, 0x02, 0x00, 0xAB, 0xCD}}));
  b.Send(5, kCodeResetPipe, U32(2), 0);
  EXPECT_EQ(b.Read(), (WireReply{5, 0, {}}));
  b.Send(6, kCodeExchange, {}, 16);
  EXPECT_EQ(b.Read(), (WireReply{6, 0, {0x80, 0x6A, 0x00, 0x00}}));
  a.Send(2, kCodeExchange, {9}, 8);
  // 0x1234 and 0x0102 come out as 34 12 02 01, which pins down the byte order of both fields.
  EXPECT_EQ(a.Read(), (WireReply{2, 0, {0x34, 0x12, 0x02, 0x01}}));

  // Each request is logged before its reply is written: no wait needed.
  EXPECT_EQ(Fields(device.Requests()), (std::vector<RequestFields>{
                                           {0, 1, kCodeExchange, {1, 2, 3}, 260},
                                           {1, 5, kCodeResetPipe, {2, 0, 0, 0}, 0},
                                           {1, 6, kCodeExchange, {}, 16},
                                           {0, 2, kCodeExchange, {9}, 8},
                                       }));
  EXPECT_EQ(device.QueuedReplies(), 0u);
  EXPECT_EQ(device.ConnectionsAccepted(), 2u);
  EXPECT_TRUE(device.Violations().empty());
}

TEST(ScriptedDevice, ControlCodesSucceedUnlessAFailureRuleMatches) {
  TempDeviceDir dir;
  ScriptedDevice device(dir.path());
  // The third argument narrows the rule to requests whose input is that value: below, pipe 1 fails
  // while pipes 0, 2 and 3 succeed. The next rule gives none and fails the code whatever its
  // input.
  device.FailControl(kCodeResetPipe, kErrorIo, 1);
  device.FailControl(kCodeRegister, kErrorNoDevice);

  struct Case {
    std::uint32_t code;
    Bytes input;
    std::uint32_t error;
  };
  const Case cases[] = {
      {kCodeResetChannel, U32(0), 0},         {kCodeResetPipe, U32(0), 0},
      {kCodeResetPipe, U32(1), kErrorIo},     {kCodeResetPipe, U32(2), 0},
      {kCodeResetPipe, U32(3), 0},            {kCodeRegister, Text("Global\\E"), kErrorNoDevice},
      {kCodeUnregister, Text("Global\\E"), 0}, {0x222000, {}, kErrorInvalid},
  };
  RawClient client(dir.path());
  std::uint32_t tag = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code << " input size " << c.input.size());
    client.Send(++tag, c.code, c.input, 0);
    EXPECT_EQ(client.Read(), (WireReply{tag, c.error, {}}));
  }
  EXPECT_EQ(device.Registrations(), 0u);  // refused: not registered
  EXPECT_TRUE(device.RegisteredEvents().empty());
  // Errors produced by a failure rule are not violations, so seven of the eight cases add nothing
  // here.
  ASSERT_EQ(device.Violations().size(), 1u);  // the unknown code
  EXPECT_NE(device.Violations()[0].find("unknown code"), std::string::npos);
}

TEST(ScriptedDevice, RegistrationsTakeEffectWhenAnsweredAndUnregisterRemovesOne) {
  TempDeviceDir dir;
  ScriptedDevice device(dir.path());
  RawClient client(dir.path());
  // The expected list is sorted and keeps duplicates. Registering A twice leaves two entries and
  // one unregister takes away one; unregistering C, which was not registered, succeeds and changes
  // nothing.
  const struct {
    std::uint32_t code;
    std::string name;
    std::vector<std::string> after;
  } steps[] = {
      {kCodeRegister, "Global\\B", {"Global\\B"}},
      {kCodeRegister, "Global\\A", {"Global\\A", "Global\\B"}},
      {kCodeRegister, "Global\\A", {"Global\\A", "Global\\A", "Global\\B"}},
      {kCodeUnregister, "Global\\A", {"Global\\A", "Global\\B"}},
      {kCodeUnregister, "Global\\C", {"Global\\A", "Global\\B"}},
  };
  std::uint32_t tag = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    client.Send(++tag, step.code, Text(step.name), 0);
    ASSERT_EQ(client.Read(), (WireReply{tag, 0, {}}));
    // Checked straight after the reply, without a wait, so the change must be in place by the time
    // the answer is sent.
    EXPECT_EQ(device.RegisteredEvents(), step.after);
  }
  EXPECT_EQ(device.Registrations(), 3u);
  // The unregister that matched no entry is counted as well.
  EXPECT_EQ(device.Unregistrations(), 2u);
}

TEST(ScriptedDevice, AfterNextRepliesComeOutInReverseOrder) {
  TempDeviceDir dir;
  ScriptedDevice device(dir.path());
  // Such a reply is held until the next one has gone out. Tag 7 waits for 8, which itself waits
  // for 9, so they unwind as 9, 8, 7.
  device.Push(Reply{.output = {1}, .when = Reply::When::kAfterNext});
  device.Push(Reply{.output = {2}, .when = Reply::When::kAfterNext});
  device.Push(Reply::Ok({3}));
  RawClient client(dir.path());
  client.Send(7, kCodeExchange, {}, 4);
  client.Send(8, kCodeExchange, {}, 4);
  client.Send(9, kCodeExchange, {}, 4);
  EXPECT_EQ(client.Read(), (WireReply{9, 0, {3}}));
  EXPECT_EQ(client.Read(), (WireReply{8, 0, {2}}));
  EXPECT_EQ(client.Read(), (WireReply{7, 0, {1}}));
}

TEST(ScriptedDevice, WithheldReplyWaitsForReleaseWhileLaterRequestsAreAnswered) {
  TempDeviceDir dir;
  ScriptedDevice device(dir.path());
  device.Push(Reply{.output = {0xEE}, .when = Reply::When::kWithhold});
  RawClient client(dir.path());
  client.Send(1, kCodeExchange, {}, 4);
  // No reply is coming to synchronise on, so the test waits for the log before it looks at the
  // withheld count.
  ASSERT_TRUE(device.WaitForRequests(1));
  EXPECT_EQ(device.WithheldCount(), 1u);
  client.Send(2, kCodeResetChannel, U32(0), 0);
  // Replies on a connection go out in handling order, so tag 2 first
  // proves tag 1 was held back.
  EXPECT_EQ(client.Read(), (WireReply{2, 0, {}}));
  EXPECT_EQ(device.ReleaseWithheld(), 1u);
  EXPECT_EQ(client.Read(), (WireReply{1, 0, {0xEE}}));
  EXPECT_EQ(device.WithheldCount(), 0u);
  // A released reply leaves the withheld list, so a second release finds none.
  EXPECT_EQ(device.ReleaseWithheld(), 0u);
}

TEST(ScriptedDevice, RuleBreakingRepliesGoOutExactlyAsScripted) {
  struct Case {
    const char* what;
    Reply reply;
    Bytes wire;  // expected bytes: header then body
  };
  // Each expected row is tag, error and length in four bytes each, then the body. For the length
  // case 0x10000 reads 0, 0, 1, 0 although just two body bytes follow.
  const Case cases[] = {
      {"more output than offered", Reply::Ok({1, 2, 3, 4, 5, 6}),
       {4, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 1, 2, 3, 4, 5, 6}},
      {"tag of no request", Reply{.output = {7}, .tag = 99}, {99, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 7}},
      {"length field above the body", Reply{.output = {8, 9}, .lengthField = 0x10000},
       {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 8, 9}},
      {"error with output", Reply{.error = kErrorIo, .output = {5}}, {4, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDeviceDir dir;
    // A fresh device for each case keeps a scripted reply or connection from carrying over into
    // the next.
    ScriptedDevice device(dir.path());
    device.Push(c.reply);
    RawClient client(dir.path());
    client.Send(4, kCodeExchange, {}, 2);
    // Compares raw bytes because Read would wait for the 65536 bytes that one of the cases
    // announces.
    EXPECT_EQ(client.ReadBytes(c.wire.size()), c.wire);
  }

  TempDeviceDir dir;
  ScriptedDevice device(dir.path());
  device.Push(Reply::Close());
  RawClient client(dir.path());
  client.Send(4, kCodeExchange, {}, 2);
  EXPECT_TRUE(client.AtEnd()) << "closed instead of answering";
}

TEST(ScriptedDevice, KeepsServingWhileAClientLeavesLargeRepliesUnread) {
  TempDeviceDir dir;
  ScriptedDevice device(dir.path());
  constexpr std::uint32_t kCount = 8;  // 8 x 64 KiB: well past a socket buffer
  // Each reply is filled with its own index, so swapped or mixed replies would show up in the
  // comparison at the end.
  for (std::uint32_t i = 0; i < kCount; ++i) device.Push(Reply::Ok(Bytes(kMaxLength, static_cast<std::uint8_t>(i))));
  RawClient slow(dir.path());
  // Nothing is read from this client until the other one has been answered, so the replies have to
  // pile up on the device's side.
  for (std::uint32_t i = 0; i < kCount; ++i) slow.Send(i, kCodeExchange, {}, kMaxLength);
  // The service thread must not block on the full socket: it still reads
  // every request and answers another client meanwhile.
  ASSERT_TRUE(device.WaitForRequests(kCount));
  RawClient other(dir.path());
  other.Send(1, kCodeResetChannel, U32(0), 0);
  EXPECT_EQ(other.Read(), (WireReply{1, 0, {}}));
  for (std::uint32_t i = 0; i < kCount; ++i) {
    // The backlog must arrive complete and in request order once the client starts reading.
    EXPECT_EQ(slow.Read(), (WireReply{i, 0, Bytes(kMaxLength, static_cast<std::uint8_t>(i))})) << i;
  }
}

TEST(ScriptedDevice, RemoveSetsRegisteredEventsAnswersPendingWithNoDeviceClosesAndRefuses) {
  TempDeviceDir dir;
  ScriptedDevice device(dir.path());
  platform::linux_backend::NamedEvent kept;
  platform::linux_backend::NamedEvent dropped;
  ASSERT_EQ(kept.Open(dir.path(), "Global\\TARNOUSB-1"), 0);
  ASSERT_EQ(dropped.Open(dir.path(), "Global\\TARNOUSB-2"), 0);

  RawClient client(dir.path());
  client.Send(1, kCodeRegister, Text("Global\\TARNOUSB-1"), 0);
  client.Send(2, kCodeRegister, Text("Global\\TARNOUSB-2"), 0);
  client.Send(3, kCodeUnregister, Text("Global\\TARNOUSB-2"), 0);
  for (std::uint32_t tag = 1; tag <= 3; ++tag) ASSERT_EQ(client.Read(), (WireReply{tag, 0, {}}));
  device.Push(Reply{.output = {1}, .when = Reply::When::kWithhold});
  device.Push(Reply{.output = {2}, .when = Reply::When::kWithhold});
  client.Send(4, kCodeExchange, {}, 8);
  client.Send(5, kCodeExchange, {}, 8);
  // Three control requests and two exchanges. Without this wait the removal could overtake an
  // exchange that should be pending by then.
  ASSERT_TRUE(device.WaitForRequests(5));
  EXPECT_FALSE(kept.IsSet());

  device.Remove();

  EXPECT_TRUE(kept.IsSet());
  EXPECT_FALSE(dropped.IsSet()) << "unregistered before the removal";
  // The scripted outputs 1 and 2 are dropped: pending requests get the error with an empty body,
  // in the order they were sent.
  EXPECT_EQ(client.Read(), (WireReply{4, kErrorNoDevice, {}}));
  EXPECT_EQ(client.Read(), (WireReply{5, kErrorNoDevice, {}}));
  EXPECT_TRUE(client.AtEnd());
  EXPECT_TRUE(device.RegisteredEvents().empty());
  EXPECT_EQ(device.WithheldCount(), 0u);
  EXPECT_FALSE(device.inserted());
  EXPECT_EQ(device.ReleaseWithheld(), 0u) << "the withheld replies went with the token";

  RawClient refused(dir.path());
  EXPECT_FALSE(refused.connected());
  // Which error appears depends on whether the socket file is gone or is still there with nobody
  // listening.
  EXPECT_TRUE(refused.error() == ENOENT || refused.error() == ECONNREFUSED) << refused.error();

  device.Insert();
  RawClient again(dir.path());
  ASSERT_TRUE(again.connected());
  again.Send(6, kCodeResetChannel, U32(0), 0);
  EXPECT_EQ(again.Read(), (WireReply{6, 0, {}}));
  // Connection numbers continue across a removal, and the refused attempt did not use one up: the
  // first client was 0 and this one is 1.
  EXPECT_EQ(device.Requests().back().connection, 1);
}

// The TCP form speaks the same messages on loopback; a removal reaches its
// clients as the notice (which answers no request) before their pending
// requests fail, and the token comes back on the same port.
TEST(ScriptedDevice, TcpFormAnswersOnLoopbackAndSendsTheRemovalNoticeFirst) {
  ScriptedDevice device(LoopbackTcp{});
  ASSERT_NE(device.port(), 0);
  RawClient client(device.port());
  ASSERT_TRUE(client.connected()) << client.error();
  const Bytes handle = U32(0x1C);  // a client's event handle, recorded as given
  client.Send(1, kCodeRegister, handle, 0);
  ASSERT_EQ(client.Read(), (WireReply{1, 0, {}}));
  device.Push(Reply::Ok({7, 8}));
  // Tag 2 takes the first queued reply and tag 3 this one, which leaves tag 3 pending when the
  // device is removed.
  device.Push(Reply{.output = {9}, .when = Reply::When::kWithhold});
  client.Send(2, kCodeExchange, {0, 0, 3, 0}, 6);
  EXPECT_EQ(client.Read(), (WireReply{2, 0, {7, 8}}));
  client.Send(3, kCodeExchange, {1, 0}, 6);
  ASSERT_TRUE(device.WaitForRequests(3));
  EXPECT_EQ(Fields(device.Requests()),
            (std::vector<RequestFields>{{0, 1, kCodeRegister, handle, 0},
                                        {0, 2, kCodeExchange, {0, 0, 3, 0}, 6},
                                        {0, 3, kCodeExchange, {1, 0}, 6}}));
  // The name is the handle's four raw bytes, 1C 00 00 00. Building the string from iterators keeps
  // the zero bytes, at which a C string would stop.
  EXPECT_EQ(device.RegisteredEvents(), (std::vector<std::string>{std::string(handle.begin(), handle.end())}));

  // Kept so that the refusal and the later reconnection are tested against the same number.
  const std::uint16_t port = device.port();
  device.Remove();
  EXPECT_EQ(client.Read(), (WireReply{kRemovalNoticeTag, kErrorNoDevice, {}}));
  EXPECT_EQ(client.Read(), (WireReply{3, kErrorNoDevice, {}}));
  EXPECT_TRUE(client.AtEnd());
  EXPECT_TRUE(device.RegisteredEvents().empty());
  RawClient refused(port);
  EXPECT_FALSE(refused.connected());
  EXPECT_EQ(refused.error(), ECONNREFUSED);

  device.Insert();
  EXPECT_EQ(device.port(), port);
  RawClient again(port);
  ASSERT_TRUE(again.connected()) << again.error();
  again.Send(4, kCodeResetPipe, U32(2), 0);
  EXPECT_EQ(again.Read(), (WireReply{4, 0, {}}));
  EXPECT_EQ(device.Requests().back().connection, 1);
}

// Given a secret, the TCP form serves a connection only after the
// handshake, and says so with the admission reply.
TEST(ScriptedDevice, TcpFormWithASecretAdmitsOnlyTheRightHandshake) {
  BridgeClient::Secret secret{};
  // Gives 3, 8, 13 and so on, reduced to a byte, so neighbouring positions differ.
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 5 + 3);
  BridgeClient::Secret wrong = secret;
  // One flipped bit, 0x26 to 0x36, is enough to make the secret wrong.
  wrong[7] ^= 0x10;
  ScriptedDevice device(LoopbackTcp{secret});
  const struct {
    const char* name;
    BridgeClient::Secret clientSecret;
    std::uint32_t role;
    bool admitted;
  } kCases[] = {
      {"the secret", secret, devsvc::kRoleDevice, true},
      {"a wrong secret", wrong, devsvc::kRoleDevice, false},
      {"the control role", secret, devsvc::kRoleControl, false},
  };
  std::size_t violations = 0;
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    RawClient client(device.port());
    ASSERT_TRUE(client.connected()) << client.error();
    // The handshake runs on the client's own descriptor, so its messages and the later request
    // share one stream.
    BridgeClient handshake(client.fd(), k.clientSecret);
    ASSERT_TRUE(handshake.SendHello(k.role));
    // With the control role the test sends nothing after the hello and expects the connection to
    // end there.
    if (k.role == devsvc::kRoleDevice) {
      // The device proves the secret to a client that holds it, and only to
      // one; the answer (of a client without the secret: not a proof) and a
      // request follow at once, in the same stream.
      EXPECT_EQ(handshake.ReadChallenge(), k.admitted);
      ASSERT_TRUE(handshake.SendAnswer());
      client.Send(1, kCodeResetPipe, U32(2), 0);
    }
    if (k.admitted) {
      EXPECT_EQ(client.Read(), (WireReply{devsvc::kAdmissionTag, 0, {}}));
      EXPECT_EQ(client.Read(), (WireReply{1, 0, {}}));
    } else {
      EXPECT_TRUE(client.AtEnd());
      // Each refusal adds exactly one violation, so the expected totals after the three cases are
      // 0, 1 and 2.
      ++violations;
    }
    EXPECT_EQ(device.Violations().size(), violations);
  }
  // The request sent behind the wrong answer is not logged; the admitted client's is the one
  // counted.
  EXPECT_EQ(device.RequestCount(), 1u);
}

TEST(ScriptedDevice, RemoveFromAHandlerAnswersTheRequestBeingHandled) {
  TempDeviceDir dir;
  ScriptedDevice device(dir.path());
  // Returning nullopt leaves the reply to the device's usual rules, so tag 3 succeeds. For the
  // exchange, Remove runs while that request is still in hand, so it must count as pending and get
  // kErrorNoDevice, with no second reply after it.
  device.SetHandler([&](const Request& r) -> std::optional<Reply> {
    if (r.code == kCodeExchange) device.Remove();
    return std::nullopt;
  });
  RawClient client(dir.path());
  client.Send(3, kCodeResetChannel, U32(0), 0);
  EXPECT_EQ(client.Read(), (WireReply{3, 0, {}}));
  client.Send(4, kCodeExchange, {}, 8);
  EXPECT_EQ(client.Read(), (WireReply{4, kErrorNoDevice, {}}));
  EXPECT_TRUE(client.AtEnd());
  EXPECT_EQ(device.RequestCount(), 2u);
}

TEST(ScriptedDevice, ListsWireBreachesAndClosesOnOversizedLengths) {
  TempDeviceDir dir;
  ScriptedDevice device(dir.path());
  // Withholding the answer keeps tag 3 in flight, which turns its second use into a breach. That
  // second request is still answered.
  device.Push(Reply{.when = Reply::When::kWithhold});
  RawClient a(dir.path());
  a.Send(3, kCodeExchange, {}, 4);
  a.Send(3, kCodeResetChannel, U32(0), 0);
  EXPECT_EQ(a.Read(), (WireReply{3, 0, {}}));

  RawClient b(dir.path());
  // One above the limit, 65537, ends the connection without a reply.
  b.Send(1, kCodeExchange, {}, kMaxLength + 1);
  EXPECT_TRUE(b.AtEnd());

  const std::vector<std::string> violations = device.Violations();
  ASSERT_EQ(violations.size(), 2u);
  EXPECT_NE(violations[0].find("connection 0: tag 3 is already in flight"), std::string::npos) << violations[0];
  EXPECT_NE(violations[1].find("connection 1: tag 1 has inLength 0, outLength 65537"), std::string::npos)
      << violations[1];
  EXPECT_EQ(device.RequestCount(), 2u);  // the oversized one is not a request
  // `a` still has a withheld reply: the destructor must end it cleanly.
}

TEST(ScriptedDevice, SeesTheClientClose) {
  TempDeviceDir dir;
  ScriptedDevice device(dir.path());
  std::optional<RawClient> first(std::in_place, dir.path());
  RawClient second(dir.path());
  // A connect can succeed before the device has accepted it, so the test waits until both
  // connections have their numbers. The first to connect is 0.
  ASSERT_TRUE(device.WaitForConnections(2));
  // Destroying the client closes its socket, which is the event waited for next.
  first.reset();
  EXPECT_TRUE(device.WaitForPeerClose(0));
  second.Send(1, kCodeResetChannel, U32(0), 0);
  EXPECT_EQ(second.Read(), (WireReply{1, 0, {}}));
}

TEST(TempDeviceDir, PointsTheEnvironmentAtAPrivateDirectoryAndCleansUp) {
  // An earlier value has to be present to show that the destructor puts it back.
  setenv("SECMODULE_DEVICE_DIR", "/previous", 1);
  std::filesystem::path made;
  {
    TempDeviceDir dir;
    made = dir.path();
    EXPECT_EQ(devsvc::DeviceDirectory(), made);
    EXPECT_EQ(std::filesystem::status(made).permissions(), std::filesystem::perms::owner_all);
    // Leaves the directory non-empty, so cleaning up has to remove contents as well.
    std::ofstream(made / "file") << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(made));
  EXPECT_STREQ(getenv("SECMODULE_DEVICE_DIR"), "/previous");
  unsetenv("SECMODULE_DEVICE_DIR");
  {
    TempDeviceDir dir;
  }
  // With no earlier value the variable must be unset again, not left empty: getenv returns null
  // only when it is absent.
  EXPECT_EQ(getenv("SECMODULE_DEVICE_DIR"), nullptr);
}

}  // namespace
}  // namespace sm::test
