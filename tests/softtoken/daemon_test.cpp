// The device service through raw protocol messages.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/command_table.h"
#include "daemon/faults.h"
#include "daemon/guess_budget.h"
#include "daemon/log.h"
#include "daemon/peer.h"
#include "daemon/server.h"
#include "devsvc/device_directory.h"
#include "platform/linux/object_files.h"
#include "support.h"
#include "support/bridge_client.h"
#include "support/sanitizers.h"

namespace sm::softtoken::testing {
namespace {

struct Reply {
  std::uint32_t tag = 0, error = 0;
  Bytes data;
  std::uint16_t sw() const { return data.size() >= 2 ? static_cast<std::uint16_t>(data[0] | data[1] << 8) : 0xFFFF; }
};

void Put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint32_t Get32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }

// A raw client of the device protocol.
class Client {
 public:
  explicit Client(const std::filesystem::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      connectError_ = errno;
      ::close(fd_);
      fd_ = -1;
    }
  }
  // A connected socket of any kind (a TCP connection to the listener).
  struct Connected {
    int fd;
  };
  explicit Client(Connected c) : fd_(c.fd) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool SendRaw(ByteView bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  void EndWriting() { ::shutdown(fd_, SHUT_WR); }
  // Whether the service closed the connection without sending a byte.
  bool ClosedUnanswered() {
    std::uint8_t b;
    return recv(fd_, &b, 1, 0) == 0;
  }
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int connectError() const { return connectError_; }

  void Send(std::uint32_t tag, std::uint32_t code, ByteView in, std::uint32_t outLength,
            std::uint32_t claimedInLength = ~0u) {
    ASSERT_TRUE(TrySend(tag, code, in, outLength, claimedInLength));
  }
  // False when the connection is gone (e.g. the daemon was killed).
  bool TrySend(std::uint32_t tag, std::uint32_t code, ByteView in, std::uint32_t outLength,
               std::uint32_t claimedInLength = ~0u) {
    Bytes h;
    Put32(h, tag);
    Put32(h, code);
    Put32(h, claimedInLength == ~0u ? static_cast<std::uint32_t>(in.size()) : claimedInLength);
    Put32(h, outLength);
    h.insert(h.end(), in.begin(), in.end());
    return send(fd_, h.data(), h.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(h.size());
  }
  // False at the end of the connection.
  bool Read(Reply& r) {
    std::uint8_t h[12];
    if (!ReadAll(h, sizeof h)) return false;
    r.tag = Get32(h);
    r.error = Get32(h + 4);
    r.data.assign(Get32(h + 8), 0);
    return ReadAll(r.data.data(), r.data.size());
  }
  Reply Exchange(std::uint32_t tag, const Bytes& frame, std::uint32_t outLength = 2048) {
    Send(tag, kIoctlExchange, frame, outLength);
    Reply r;
    EXPECT_TRUE(Read(r));
    EXPECT_EQ(r.tag, tag);
    return r;
  }
  // One exchange, false when the connection ended before its reply; no
  // test assertion, for a child process.
  bool TryExchange(const Bytes& frame, std::uint32_t outLength, Reply& r) {
    return TrySend(1, kIoctlExchange, frame, outLength) && Read(r) && r.tag == 1;
  }
  std::uint16_t OpenChannel() {
    const Reply r = Exchange(99, OpenFrame(), 6);
    EXPECT_EQ(r.data.size(), 6u);
    return r.data.size() == 6 ? static_cast<std::uint16_t>(r.data[4] | r.data[5] << 8) : 0;
  }
  static Bytes OpenFrame() { return Frame(command::kOpen, 0, {0}); }
  void Login(std::uint16_t channel) { ASSERT_EQ(Exchange(98, LoginFrame(channel)).sw(), 0); }
  static Bytes LoginFrame(std::uint16_t channel) {
    const Bytes pin = PaddedString(kPin);
    return Frame(command::kLogin, channel, {static_cast<std::uint16_t>(pin.size() / 2)}, pin);
  }
  // The module status word of `channel` (bit 0: logged in), or the status
  // word of the refusal in the high half.
  std::uint32_t ModuleStatus(std::uint16_t channel) {
    return StatusWord(Exchange(97, Frame(command::kModuleStatus, channel), 8));
  }
  static std::uint32_t StatusWord(const Reply& r) {
    if (r.sw() != 0 || r.data.size() != 8) return static_cast<std::uint32_t>(r.sw()) << 16 | 0xFFFF;
    return Get32(r.data.data() + 4);
  }
  // Ends the connection as a client's exit does and returns once the
  // service has let go of it: it closes its side only after that.
  void EndAndAwaitClose() {
    ::shutdown(fd_, SHUT_WR);
    std::uint8_t b;
    while (recv(fd_, &b, 1, 0) > 0) {
    }
  }

 private:
  bool ReadAll(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t got = recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  int fd_ = -1;
  int connectError_ = 0;
};

Bytes EchoFrame(std::uint16_t channel, const std::string& text) {
  return Frame(command::kEcho, channel, {static_cast<std::uint16_t>((text.size() + 1) / 2)}, PaddedString(text));
}

class DaemonTest : public TokenFixture {
 protected:
  void SetUp() override {
    TokenFixture::SetUp();
    deviceDir_ = std::make_unique<ScratchDir>();
    PrepareDeviceDir(deviceDir_->path());
    server_ = std::make_unique<Server>(deviceDir_->path(), std::move(token_));
    ConfigureServer(*server_);
    std::string error;
    ASSERT_TRUE(server_->Start(error)) << error;
  }
  void TearDown() override { server_.reset(); }
  // Run before the service starts on the directory.
  virtual void PrepareDeviceDir(const std::filesystem::path&) {}
  virtual void ConfigureServer(Server&) {}
  std::filesystem::path socket() const { return deviceDir_->path() / devsvc::DeviceSocketName(); }
  std::filesystem::path controlSocket() const { return deviceDir_->path() / devsvc::ControlSocketName(); }

  std::unique_ptr<ScratchDir> deviceDir_;
  std::unique_ptr<Server> server_;
};

TEST_F(DaemonTest, ManyConnectionsAtOnceWithTwoRequestsInFlight) {
  constexpr int kClients = 8, kRounds = 40;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      Client c(socket());
      ASSERT_TRUE(c.connected());
      const std::uint16_t ch = c.OpenChannel();
      for (int i = 0; i < kRounds; ++i) {
        const std::string a = "client " + std::to_string(t) + " round " + std::to_string(i), b = a + " second";
        c.Send(2 * i, kIoctlExchange, EchoFrame(ch, a), 2048);
        c.Send(2 * i + 1, kIoctlExchange, EchoFrame(ch, b), 2048);
        for (int k = 0; k < 2; ++k) {
          Reply r;
          ASSERT_TRUE(c.Read(r));
          const Bytes& want = PaddedString(r.tag % 2 == 0 ? a : b);
          if (r.error == 0 && r.sw() == 0 && Bytes(r.data.begin() + 4, r.data.end()) == want) ++good;
        }
      }
      EXPECT_EQ(c.Exchange(7, Frame(command::kClose, ch), 4).sw(), 0);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kClients * kRounds * 2);
}

// The controls, each taken by the request that sees it: a withheld request
// takes nothing else; a connection that holds a reply back starts no new
// pair, and the pair waits for another request.
TEST(FaultControlsTest, EachRequestTakesWhatAppliesToIt) {
  enum Set { kFail2 = 1, kWithhold = 2, kReverse = 4 };
  struct Step {
    bool holding;
    bool withhold, fail, holdBack;
  };
  const struct {
    const char* what;
    int set;
    std::vector<Step> steps;
  } kCases[] = {
      {"fail counts down", kFail2, {{false, false, true, false}, {false, false, true, false}, {false, false, false, false}}},
      {"withhold comes first and takes nothing else",
       kFail2 | kWithhold | kReverse,
       {{false, true, false, false}, {false, false, true, true}, {false, false, true, false}, {false, false, false, false}}},
      {"reverse waits for a connection that holds nothing",
       kReverse,
       {{true, false, false, false}, {false, false, false, true}, {false, false, false, false}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FaultControls faults;
    if ((c.set & kFail2) != 0) faults.FailNext(2);
    if ((c.set & kWithhold) != 0) faults.WithholdNext();
    if ((c.set & kReverse) != 0) faults.ReverseNextPair();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      const FaultControls::Decision d = faults.Next(step.holding);
      EXPECT_EQ(d.withhold, step.withhold);
      EXPECT_EQ(d.fail, step.fail);
      EXPECT_EQ(d.holdBack, step.holdBack);
    }
    EXPECT_EQ(faults.failNext(), 0u);
    EXPECT_EQ(faults.withholdNext(), 0u);
    EXPECT_FALSE(faults.reverseNext());
  }
}

TEST_F(DaemonTest, AnswersAPairInReverseOrderWhenAsked) {
  Client c(socket());
  const std::uint16_t ch = c.OpenChannel();
  server_->ReverseNextPair();
  c.Send(1, kIoctlExchange, EchoFrame(ch, "first"), 64);
  c.Send(2, kIoctlExchange, EchoFrame(ch, "second"), 64);
  Reply r1, r2;
  ASSERT_TRUE(c.Read(r1));
  ASSERT_TRUE(c.Read(r2));
  EXPECT_EQ(r1.tag, 2u);
  EXPECT_EQ(r2.tag, 1u);
  EXPECT_EQ(Bytes(r1.data.begin() + 4, r1.data.end()), PaddedString("second"));
  EXPECT_EQ(Bytes(r2.data.begin() + 4, r2.data.end()), PaddedString("first"));
  // Back to order afterwards.
  c.Send(3, kIoctlExchange, EchoFrame(ch, "x"), 64);
  c.Send(4, kIoctlExchange, EchoFrame(ch, "y"), 64);
  ASSERT_TRUE(c.Read(r1));
  EXPECT_EQ(r1.tag, 3u);
}

// Non-volatile writes in flight together share a commit: each is answered
// success after it, in order, and a request behind them sees all of them.
// A write the controls fail is answered on its own.
TEST_F(DaemonTest, WritesInFlightTogetherAreCommittedInOrderBeforeWhatFollows) {
  Client c(socket());
  const std::uint16_t ch = c.OpenChannel();
  const Bytes pin = PaddedString(kPin);
  ASSERT_EQ(c.Exchange(1, Frame(command::kLogin, ch, {static_cast<std::uint16_t>(pin.size() / 2)}, pin), 2048).sw(), 0);
  auto write = [&](std::uint32_t tag, std::uint16_t address, const char* hex) {
    const Bytes data = Hex(hex);
    c.Send(tag, kIoctlExchange,
           Frame(command::kWriteNonVolatile, ch, {static_cast<std::uint16_t>(data.size() / 2), address}, data), 4);
  };
  const struct {
    const char *first, *second, *third, *after;
    bool failFirst;
  } kRounds[] = {
      {"11112222", "3333", "4444", "111133334444", false},
      // The first write of the burst fails at the service: the others commit.
      {"55556666", "7777", "8888", "111177778888", true},
  };
  for (const auto& round : kRounds) {
    SCOPED_TRACE(round.after);
    if (round.failFirst) server_->FailNext(1);
    write(10, 0x5100, round.first);
    write(11, 0x5101, round.second);  // over the first one's second word
    write(12, 0x5102, round.third);
    c.Send(13, kIoctlExchange, Frame(command::kReadNonVolatile, ch, {3, 0x5100}), 4 + 6);
    for (std::uint32_t tag = 10; tag <= 12; ++tag) {
      Reply r;
      ASSERT_TRUE(c.Read(r));
      EXPECT_EQ(r.tag, tag);
      const bool failed = round.failFirst && tag == 10;
      EXPECT_EQ(r.error, failed ? static_cast<std::uint32_t>(EIO) : 0u);
      if (!failed) {
        EXPECT_EQ(r.sw(), 0);
      }
    }
    Reply read;
    ASSERT_TRUE(c.Read(read));
    EXPECT_EQ(read.tag, 13u);
    EXPECT_EQ(Bytes(read.data.begin() + 4, read.data.end()), Hex(round.after));
  }
  // All of them in the store.
  server_.reset();
  std::string error;
  auto store = Store::Open(stateDir(), error);
  ASSERT_NE(store, nullptr) << error;
  StoreContents contents;
  ASSERT_TRUE(store->Load(contents));
  const std::size_t off = 2u * (0x5100 - 0x4800);
  EXPECT_EQ(Bytes(contents.nv.data() + off, contents.nv.data() + off + 6), Hex("111177778888"));
}

TEST_F(DaemonTest, FaultsAndMalformedRequests) {
  Client c(socket());
  const std::uint16_t ch = c.OpenChannel();
  std::uint8_t zero[4] = {0, 0, 0, 0}, four[4] = {4, 0, 0, 0};
  server_->FailNext(2);
  const struct {
    const char* what;
    std::uint32_t code;
    Bytes input;
    std::uint32_t outLength, error, replyLength;
  } kCases[] = {
      {"failed by control", kIoctlExchange, Frame(command::kModuleStatus, ch), 8, EIO, 0},
      {"failed by control, recovery request", kIoctlResetChannel, Bytes(zero, zero + 4), 0, EIO, 0},
      {"unknown code", 0x222051, Bytes(zero, zero + 4), 0, EINVAL, 0},
      {"frame without a channel word", kIoctlExchange, Bytes{4, 0, 1}, 8, EINVAL, 0},
      {"frame too short for its command", kIoctlExchange, Frame(command::kEcho, ch, {8}, Bytes(4)), 64, EINVAL, 0},
      {"channel reset", kIoctlResetChannel, Bytes(zero, zero + 4), 0, 0, 0},
      {"pipe reset 3", kIoctlResetPipe, Bytes{3, 0, 0, 0}, 0, 0, 0},
      {"pipe reset 4", kIoctlResetPipe, Bytes(four, four + 4), 0, EINVAL, 0},
      {"reply cut to the offered length", kIoctlExchange, Frame(command::kVersion, ch), 6, 0, 6},
      {"status word fits the offer", kIoctlExchange, Frame(command::kModuleStatus, ch), 8, 0, 8},
  };
  std::uint32_t tag = 10;
  for (const auto& k : kCases) {
    c.Send(++tag, k.code, k.input, k.outLength);
    Reply r;
    ASSERT_TRUE(c.Read(r)) << k.what;
    EXPECT_EQ(r.tag, tag) << k.what;
    EXPECT_EQ(r.error, k.error) << k.what;
    EXPECT_EQ(r.data.size(), k.replyLength) << k.what;
  }
  // A length above 65536 closes the connection; the service lives on.
  c.Send(50, kIoctlExchange, {}, 8, 65537);
  Reply r;
  EXPECT_FALSE(c.Read(r));
  Client again(socket());
  EXPECT_EQ(again.Exchange(1, Frame(command::kModuleStatus, again.OpenChannel()), 8).sw(), 0);
}

TEST_F(DaemonTest, RemovalAnswersPendingSetsEventsClosesAndRefusesUntilInsertion) {
  const std::string name = "Global\\TARNOUSB-4242";
  sm::platform::linux_backend::NamedEvent event;
  ASSERT_EQ(event.Open(deviceDir_->path(), name), 0);
  Client a(socket()), b(socket());
  const std::uint16_t ch = a.OpenChannel();
  a.Send(1, kIoctlRegister, Bytes(name.begin(), name.end()), 0);
  Reply r;
  ASSERT_TRUE(a.Read(r));
  ASSERT_EQ(r.error, 0u);
  server_->WithholdNext();
  a.Send(2, kIoctlExchange, Frame(command::kModuleStatus, ch), 8);
  EXPECT_EQ(a.Exchange(3, Frame(command::kModuleStatus, ch), 8).error, 0u);  // request 2 has been read and is pending
  ASSERT_FALSE(event.IsSet());

  server_->Remove();

  EXPECT_TRUE(event.IsSet());
  ASSERT_TRUE(a.Read(r));
  EXPECT_EQ(r.tag, 2u);
  EXPECT_EQ(r.error, static_cast<std::uint32_t>(ENODEV));
  EXPECT_FALSE(a.Read(r));  // closed
  EXPECT_FALSE(b.Read(r));
  Client refused(socket());
  EXPECT_FALSE(refused.connected());
  EXPECT_NE(server_->StatusText().find("present=no"), std::string::npos);

  event.Reset();
  std::string error;
  ASSERT_TRUE(server_->Insert(error)) << error;
  Client c(socket());
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.Exchange(1, Frame(command::kModuleStatus, ch), 8).sw(), Sw(0x68, 0x81));  // channels ended with the power
  EXPECT_NE(c.OpenChannel(), 0);
  // Registrations were forgotten: a second removal sets nothing.
  server_->Remove();
  EXPECT_FALSE(event.IsSet());
}

TEST_F(DaemonTest, LinkLatenciesOfRequestsInFlightOverlap) {
  Client a(socket()), b(socket());
  const std::uint16_t ch = a.OpenChannel();
  // A latency no test outlasts: the replies can only come out by removal.
  server_->SetLink({600'000'000, 0});
  a.Send(1, kIoctlExchange, EchoFrame(ch, "first"), 64);
  a.Send(2, kIoctlExchange, EchoFrame(ch, "second"), 64);
  b.Send(3, kIoctlExchange, Frame(command::kModuleStatus, ch), 8);
  // All three were read and executed while the first reply waits out its
  // latency: no connection's thread (and no token lock) is held by it.
  server_->AwaitRepliesWaiting(3);
  EXPECT_NE(server_->StatusText().find("replies-waiting=3"), std::string::npos) << server_->StatusText();

  server_->Remove();

  Reply r;
  for (std::uint32_t tag : {1u, 2u}) {
    ASSERT_TRUE(a.Read(r));
    EXPECT_EQ(r.tag, tag);
    EXPECT_EQ(r.error, static_cast<std::uint32_t>(ENODEV));
    EXPECT_TRUE(r.data.empty());
  }
  EXPECT_FALSE(a.Read(r));
  ASSERT_TRUE(b.Read(r));
  EXPECT_EQ(r.tag, 3u);
  EXPECT_EQ(r.error, static_cast<std::uint32_t>(ENODEV));
  EXPECT_FALSE(b.Read(r));
  EXPECT_EQ(server_->RepliesWaiting(), 0u);
}

TEST_F(DaemonTest, RepliesUnderALinkModelKeepTheirOrderAndContent) {
  const struct {
    const char* name;
    LinkModel link;
  } kCases[] = {{"latency only", {300, 0}}, {"latency and rate", {200, 4'000'000}}, {"usb-high", kLinkUsbHigh},
                {"rate only", {0, 8'000'000}}};
  Client c(socket());
  const std::uint16_t ch = c.OpenChannel();
  std::uint32_t tag = 10;
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    server_->SetLink(k.link);
    // Echoes of different sizes, a control request between them (no link
    // time of its own, but behind the replies ahead of it) and a reply cut
    // to the length its request offered.
    const std::string texts[] = {"a", std::string(2000, 'b'), "ccc", std::string(300, 'd')};
    const std::uint32_t first = tag;
    for (const std::string& t : texts) c.Send(tag++, kIoctlExchange, EchoFrame(ch, t), 2048);
    const Bytes pipe = {1, 0, 0, 0};
    c.Send(tag++, kIoctlResetPipe, pipe, 0);
    c.Send(tag++, kIoctlExchange, EchoFrame(ch, "truncated"), 6);
    Reply r;
    for (std::size_t i = 0; i < std::size(texts); ++i) {
      ASSERT_TRUE(c.Read(r));
      EXPECT_EQ(r.tag, first + i);
      EXPECT_EQ(r.error, 0u);
      EXPECT_EQ(r.sw(), 0);
      EXPECT_EQ(Bytes(r.data.begin() + 4, r.data.end()), PaddedString(texts[i]));
    }
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.tag, first + 4);
    EXPECT_EQ(r.error, 0u);
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.tag, first + 5);
    EXPECT_EQ(r.data.size(), 6u);
    // A reversed pair stays reversed under the link.
    server_->ReverseNextPair();
    c.Send(tag++, kIoctlExchange, EchoFrame(ch, "x"), 64);
    c.Send(tag++, kIoctlExchange, EchoFrame(ch, "y"), 64);
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.tag, tag - 1);
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.tag, tag - 2);
  }
  // Switched off with nothing queued: answered at once again, in order.
  server_->SetLink({});
  EXPECT_EQ(c.Exchange(tag, EchoFrame(ch, "off"), 64).sw(), 0);
}

// One command line to the control socket, one line back.
std::string ControlLine(const std::filesystem::path& path, const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  std::string reply;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string l = line + "\n";
    send(fd, l.data(), l.size(), MSG_NOSIGNAL);
    char buf[512];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

TEST_F(DaemonTest, ControlSocketTakesOneLineCommands) {
  const struct {
    const char* line;
    const char* prefix;
  } kCases[] = {{"fail x", "error"},          {"link usb-high", "ok"},
                {"link latency 0 0", "ok"},   {"link fast", "error"},
                {"status", "ok present=yes"}, {"bogus", "error"},
                {"fail 1", "ok"}};
  for (const auto& k : kCases) {
    const std::string reply = ControlLine(controlSocket(), k.line);
    EXPECT_EQ(reply.rfind(k.prefix, 0), 0u) << k.line << " -> " << reply;
  }
  Client c(socket());
  EXPECT_EQ(c.Exchange(1, Frame(command::kOpen, 0, {0}), 6).error, static_cast<std::uint32_t>(EIO));  // from "fail 1"
  EXPECT_EQ(ControlLine(controlSocket(), "remove"), "ok removed\n");
  EXPECT_FALSE(Client(socket()).connected());
  EXPECT_EQ(ControlLine(controlSocket(), "insert"), "ok inserted\n");
  EXPECT_TRUE(Client(socket()).connected());
}

// --- Channels end with their users ----------------------------------------

constexpr std::uint32_t kUnknownChannel = std::uint32_t{Sw(0x68, 0x81)} << 16 | 0xFFFF;

TEST_F(DaemonTest, ALoggedInChannelEndsWithTheConnectionThatMadeIt) {
  auto channels = [&] {
    const std::string status = server_->StatusText();
    const std::size_t at = status.find("channels=");
    return status.substr(at, status.find(' ', at) - at);
  };
  const std::string before = channels();
  Client a(socket());
  const std::uint16_t ch = a.OpenChannel();
  a.Login(ch);
  ASSERT_EQ(a.ModuleStatus(ch) & 1, 1u);
  a.EndAndAwaitClose();  // no logout, no close request

  Client b(socket());
  EXPECT_EQ(b.ModuleStatus(ch), kUnknownChannel);
  EXPECT_EQ(channels(), before);
}

TEST_F(DaemonTest, AnAdoptedChannelLastsWhileAnyOfItsUsersIsConnected) {
  Client a(socket()), b(socket());
  const std::uint16_t ch = a.OpenChannel();
  a.Login(ch);
  // The library's import: another connection sends frames with the number.
  EXPECT_EQ(b.ModuleStatus(ch) & 1, 1u);
  a.EndAndAwaitClose();
  EXPECT_EQ(b.ModuleStatus(ch) & 1, 1u);  // b is a user too: still open, still logged in
  {
    Client c(socket());
    EXPECT_EQ(c.ModuleStatus(ch) & 1, 1u);  // c uses it as well, then ends
    c.EndAndAwaitClose();
  }
  EXPECT_EQ(b.ModuleStatus(ch) & 1, 1u);
  b.EndAndAwaitClose();
  Client d(socket());
  EXPECT_EQ(d.ModuleStatus(ch), kUnknownChannel);
}

TEST_F(DaemonTest, AClosedChannelIsForgottenByAllItsUsers) {
  Client a(socket()), b(socket());
  const std::uint16_t first = a.OpenChannel();
  EXPECT_EQ(b.ModuleStatus(first) & 0xFFFF0000u, 0u);
  EXPECT_EQ(b.Exchange(1, Frame(command::kClose, first), 4).sw(), 0);  // closed by one of its users
  EXPECT_EQ(a.ModuleStatus(first), kUnknownChannel);
  // A channel opened afterwards belongs to its own users only: b ending
  // does not end a's new channel.
  const std::uint16_t second = a.OpenChannel();
  b.EndAndAwaitClose();
  EXPECT_EQ(a.ModuleStatus(second) & 0xFFFF0000u, 0u);
}

TEST_F(DaemonTest, ChannelNumbersAreDistinctNonZeroAndNotCounted) {
  Client c(socket());
  // The service starts with the token just powered up: the fixture's
  // channel, opened on the token before, is gone and the table is empty.
  EXPECT_EQ(c.ModuleStatus(ch_), kUnknownChannel);
  std::set<std::uint16_t> numbers;
  for (std::size_t i = 0; i < kMaxChannelsPerUser; ++i) numbers.insert(c.OpenChannel());
  EXPECT_EQ(numbers.size(), kMaxChannelsPerUser);
  EXPECT_EQ(numbers.count(0), 0u);
  // This user's half of the table is full.
  EXPECT_EQ(c.Exchange(1, Frame(command::kOpen, 0, {0}), 6).data, Hex("6A840000"));
  // Handed out by a counter, 8 numbers lie within 8 of each other. Drawn
  // at random, all 8 fall within 4096 with a chance below 2^-24.
  EXPECT_GE(*numbers.rbegin() - *numbers.begin(), 4096) << *numbers.begin() << ".." << *numbers.rbegin();
}

// --- Frames naming channels a user does not have ----------------------------

TEST(GuessBudgetTest, ABurstThenTheRateThatElapsedTimeRefills) {
  using Outcome = GuessBudget::Outcome;
  using std::chrono::milliseconds;
  constexpr GuessBudget::Clock::duration kFullAgain = GuessBudget::kBurst * GuessBudget::kRefill + milliseconds(500);
  const struct {
    const char* what;
    GuessBudget::Clock::duration at;  // after the first frame
    unsigned frames;
    Outcome outcome;  // of each of them
  } kSteps[] = {
      {"the burst", {}, GuessBudget::kBurst, Outcome::kTaken},
      {"the first frame over it", {}, 1, Outcome::kFirstSpent},
      {"later ones", {}, 3, Outcome::kSpent},
      {"just before a refill", GuessBudget::kRefill - milliseconds(1), 1, Outcome::kSpent},
      {"one refill", GuessBudget::kRefill, 1, Outcome::kTaken},
      {"spent again, not for the first time", GuessBudget::kRefill, 1, Outcome::kSpent},
      {"full again: the burst", kFullAgain, GuessBudget::kBurst, Outcome::kTaken},
      {"and the first frame over it once more", kFullAgain, 1, Outcome::kFirstSpent},
  };
  const GuessBudget::Clock::time_point start = GuessBudget::Clock::now();
  GuessBudget budget;
  for (const auto& k : kSteps) {
    for (unsigned i = 0; i < k.frames; ++i) EXPECT_EQ(budget.Take(start + k.at), k.outcome) << k.what << ", frame " << i;
  }
}

// What the service logs while it lives (it writes its lines to fd 2).
class LogCapture {
 public:
  LogCapture() {
    file_ = dir_.path() / "log";
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    saved_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~LogCapture() {
    dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  std::size_t Count(const std::string& text) const {
    std::ifstream in(file_);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  ScratchDir dir_;
  std::filesystem::path file_;
  int saved_ = -1;
};

constexpr const char* kBudgetSpent = "frames for channels it does not have";
const Bytes kUnknownChannelFrame = Hex("68810000");

double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Sends status requests naming channels that are not open (numbers from
// `next` on, never `open`) until the service closes the connection, at most
// `limit` of them; returns how many were answered, each with 68 81.
unsigned GuessUntilCutOff(Client& c, std::uint16_t& next, std::uint16_t open, unsigned limit) {
  unsigned answered = 0;
  for (; answered < limit; ++answered) {
    if (++next == open) ++next;
    Reply r;
    if (!c.TryExchange(Frame(command::kModuleStatus, next), 8, r)) break;
    EXPECT_EQ(r.data, kUnknownChannelFrame) << next;
  }
  return answered;
}

TEST_F(DaemonTest, FramesForChannelsTheUserDoesNotHaveAreBudgetedPerUser) {
  LogCapture log;
  Client mine(socket());
  const std::uint16_t ch = mine.OpenChannel();
  std::uint16_t next = 0;
  constexpr unsigned kLimit = 10 * GuessBudget::kBurst;

  // The burst, and what the time it took refilled; then the connection is
  // closed with the frame over the budget unanswered.
  auto start = std::chrono::steady_clock::now();
  {
    Client guesser(socket());
    const unsigned answered = GuessUntilCutOff(guesser, next, ch, kLimit);
    EXPECT_GE(answered, GuessBudget::kBurst);
    EXPECT_LE(answered, GuessBudget::kBurst + 1 + GuessBudget::kPerSecond * SecondsSince(start));
  }
  // The budget is the user's, not the connection's: a new connection starts
  // with what is left.
  start = std::chrono::steady_clock::now();
  {
    Client again(socket());
    EXPECT_LE(GuessUntilCutOff(again, next, ch, kLimit), 1 + GuessBudget::kPerSecond * SecondsSince(start));
  }
  // Its own channel serves it all along, on its old and on a new connection.
  EXPECT_EQ(mine.ModuleStatus(ch) & 0xFFFF0000u, 0u);
  Client fresh(socket());
  EXPECT_EQ(fresh.ModuleStatus(ch) & 0xFFFF0000u, 0u);
  EXPECT_EQ(mine.Exchange(1, Frame(command::kClose, ch), 4).sw(), 0);

  // Refilled by the time that passes, without a sleep in the service.
  std::this_thread::sleep_for(2 * GuessBudget::kRefill);
  {
    Client later(socket());
    Reply r;
    ASSERT_TRUE(later.TryExchange(Frame(command::kModuleStatus, ++next), 8, r));
    EXPECT_EQ(r.data, kUnknownChannelFrame);
  }
  EXPECT_EQ(log.Count(kBudgetSpent), 1u);
}

TEST_F(DaemonTest, NamingAChannelThatClosedCostsItsUserNoConnection) {
  // Another process of the user that adopted the channel goes on naming it
  // after it closed: by a close request, with its last user, by a removal.
  constexpr unsigned kFrames = 3 * GuessBudget::kBurst;
  auto answeredUnknown = [&](Client& c, std::uint16_t ch) {
    unsigned n = 0;
    for (Reply r; n < kFrames && c.TryExchange(Frame(command::kModuleStatus, ch), 8, r) && r.data == kUnknownChannelFrame;) ++n;
    return n;
  };
  Client a(socket()), b(socket());
  const std::uint16_t closed = a.OpenChannel();
  EXPECT_EQ(b.ModuleStatus(closed) & 0xFFFF0000u, 0u);
  EXPECT_EQ(a.Exchange(1, Frame(command::kClose, closed), 4).sw(), 0);
  EXPECT_EQ(answeredUnknown(b, closed), kFrames);

  const std::uint16_t ended = a.OpenChannel();
  a.EndAndAwaitClose();
  EXPECT_EQ(answeredUnknown(b, ended), kFrames);

  Client c(socket());
  const std::uint16_t removed = c.OpenChannel();
  server_->Remove();
  std::string error;
  ASSERT_TRUE(server_->Insert(error)) << error;
  Client d(socket());
  EXPECT_EQ(answeredUnknown(d, removed), kFrames);
}

// --- Who may connect ---------------------------------------------------------

TEST(PeerPolicy, OwnerRootAndTheGroupsMembers) {
  constexpr uid_t kOwner = 1000, kOther = 1001;
  constexpr gid_t kGroup = 500;
  const struct {
    const char* what;
    PeerCredentials peer;
    std::optional<gid_t> group;
    bool allowed;
  } kCases[] = {
      {"the owner", {{1, kOwner, 7}, {}}, kGroup, true},
      {"the owner, no group", {{1, kOwner, 7}, {}}, std::nullopt, true},
      {"root", {{1, 0, 0}, {}}, std::nullopt, true},
      {"another user", {{1, kOther, 7}, {8, 9}}, kGroup, false},
      {"another user, primary group", {{1, kOther, kGroup}, {}}, kGroup, true},
      {"another user, supplementary group", {{1, kOther, 7}, {8, kGroup}}, kGroup, true},
      {"another user in the group, no group open", {{1, kOther, kGroup}, {kGroup}}, std::nullopt, false},
  };
  for (const auto& k : kCases) EXPECT_EQ(PeerAllowed(k.peer, kOwner, k.group), k.allowed) << k.what;
}

// A device directory shared with group kSharedGroup, and both sockets open to
// everyone on the file system, so that only the service's own check stands
// between another user and the token.
constexpr gid_t kSharedGroup = 4242;
class OtherUserTest : public DaemonTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    DaemonTest::SetUp();
    ASSERT_EQ(chmod(socket().c_str(), 0666), 0);
    ASSERT_EQ(chmod(controlSocket().c_str(), 0666), 0);
  }
  void PrepareDeviceDir(const std::filesystem::path& dir) override {
    ASSERT_EQ(chown(dir.c_str(), static_cast<uid_t>(-1), kSharedGroup), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0771), 0);
  }

  enum Outcome { kServed = 0, kClosed = 1, kNoConnection = 2, kNoIdentity = 3 };
  // Connects to `path` as uid 65534 with the given groups from a child
  // process, sends `request` and tells what came back.
  static Outcome AsNobody(const std::filesystem::path& path, gid_t gid, std::vector<gid_t> groups,
                          const Bytes& request) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const pid_t pid = fork();
    if (pid == 0) {
      // Only system calls from here: the parent has threads.
      if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(65534) != 0) _exit(kNoIdentity);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) _exit(kNoConnection);
      send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      std::uint8_t b;
      _exit(recv(fd, &b, 1, 0) == 1 ? kServed : kClosed);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return kNoIdentity;
    return static_cast<Outcome>(WEXITSTATUS(status));
  }
};

TEST_F(OtherUserTest, OnlyMembersOfTheDeviceDirectorysGroupAreServed) {
  Bytes echo;
  for (std::uint32_t v : {1u, kIoctlExchange, 0u, 64u}) Put32(echo, v);
  const Bytes frame = EchoFrame(0, "hi");
  echo[8] = static_cast<std::uint8_t>(frame.size());
  echo.insert(echo.end(), frame.begin(), frame.end());
  const struct {
    const char* what;
    gid_t gid;
    std::vector<gid_t> groups;
    Outcome outcome;
  } kCases[] = {
      {"no group of the directory", 65534, {}, kClosed},
      {"another supplementary group", 65534, {kSharedGroup + 1}, kClosed},
      {"the directory's group as primary group", kSharedGroup, {}, kServed},
      {"the directory's group as supplementary group", 65534, {kSharedGroup}, kServed},
  };
  for (const auto& k : kCases) EXPECT_EQ(AsNobody(socket(), k.gid, k.groups, echo), k.outcome) << k.what;
  // The control socket is the service's user's alone, group or not.
  const std::string status = "status\n";
  EXPECT_EQ(AsNobody(controlSocket(), kSharedGroup, {kSharedGroup}, Bytes(status.begin(), status.end())), kClosed);
  EXPECT_EQ(ControlLine(controlSocket(), "status").rfind("ok present=yes", 0), 0u);
}

// The device socket belongs to the device directory's group, not to the
// service's primary group (root's here): a member whose membership is
// supplementary may connect too.
TEST_F(OtherUserTest, TheDeviceSocketBelongsToTheDeviceDirectorysGroup) {
  ASSERT_NE(getegid(), kSharedGroup) << "the service's primary group must differ from the directory's";
  struct stat st {};
  ASSERT_EQ(lstat(socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, kSharedGroup);
}

// --- Channels belong to their owners ----------------------------------------

// A client of another user: a child process with uid `uid` and the device
// directory's group that runs the test's commands, one at a time over a
// pipe, on its own connection to the device socket. It keeps its
// connection (and with it its channels) until told to reconnect or quit.
class OtherUsersClient {
 public:
  enum Op : std::uint8_t { kOpen, kLogin, kStatus, kReconnect, kQuit };

  OtherUsersClient(const std::filesystem::path& socket, uid_t uid) {
    int commands[2], answers[2];
    if (pipe2(commands, O_CLOEXEC) != 0) return;
    if (pipe2(answers, O_CLOEXEC) != 0) {
      ::close(commands[0]);
      ::close(commands[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      ::close(commands[1]);
      ::close(answers[0]);
      const gid_t groups[] = {kSharedGroup};
      if (setgroups(1, groups) != 0 || setresgid(kSharedGroup, kSharedGroup, kSharedGroup) != 0 ||
          setresuid(uid, uid, uid) != 0) {
        _exit(1);
      }
      Serve(socket, commands[0], answers[1]);
      _exit(0);
    }
    ::close(commands[0]);
    ::close(answers[1]);
    commands_ = commands[1];
    answers_ = answers[0];
  }
  ~OtherUsersClient() {
    if (commands_ >= 0) {
      Run(kQuit);
      ::close(commands_);
      ::close(answers_);
    }
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  OtherUsersClient(const OtherUsersClient&) = delete;
  OtherUsersClient& operator=(const OtherUsersClient&) = delete;

  // kOpen: the status word of the answer in the high half, the new
  // channel's number in the low half. kLogin: the status word. kStatus: as
  // Client::ModuleStatus. kReconnect: 0 once the old connection is gone and
  // a new one made. 0xFFFFFFFF when the child or its connection failed.
  std::uint32_t Run(Op op, std::uint16_t channel = 0) {
    const std::uint8_t command[3] = {op, static_cast<std::uint8_t>(channel), static_cast<std::uint8_t>(channel >> 8)};
    std::uint32_t answer = ~0u;
    if (commands_ < 0 || write(commands_, command, sizeof command) != sizeof command || op == kQuit) return answer;
    if (read(answers_, &answer, sizeof answer) != sizeof answer) return ~0u;
    return answer;
  }
  static std::uint16_t Channel(std::uint32_t opened) { return static_cast<std::uint16_t>(opened); }

 private:
  // In the child: the parent has threads, so no test assertion here.
  static void Serve(const std::filesystem::path& socket, int commands, int answers) {
    auto client = std::make_unique<Client>(socket);
    for (std::uint8_t command[3]; read(commands, command, sizeof command) == sizeof command;) {
      const std::uint16_t channel = static_cast<std::uint16_t>(command[1] | command[2] << 8);
      std::uint32_t answer = ~0u;
      Reply r;
      switch (command[0]) {
        case kOpen:
          if (client->TryExchange(Client::OpenFrame(), 6, r)) {
            answer = static_cast<std::uint32_t>(r.sw()) << 16 | (r.data.size() == 6 ? r.data[4] | r.data[5] << 8 : 0);
          }
          break;
        case kLogin:
          if (client->TryExchange(Client::LoginFrame(channel), 64, r)) answer = r.sw();
          break;
        case kStatus:
          if (client->TryExchange(Frame(command::kModuleStatus, channel), 8, r)) answer = Client::StatusWord(r);
          break;
        case kReconnect:
          client->EndAndAwaitClose();
          client = std::make_unique<Client>(socket);
          answer = client->connected() ? 0 : ~0u;
          break;
        default:
          return;
      }
      if (write(answers, &answer, sizeof answer) != sizeof answer) return;
    }
  }

  pid_t pid_ = -1;
  int commands_ = -1, answers_ = -1;
};

constexpr uid_t kVictim = 65534, kThirdUser = 65533;
constexpr std::uint32_t kLoggedIn = 1;

// The test process is root, the service's user, and acts as the other user
// towards the victim's channel.
using ChannelOwnerTest = OtherUserTest;

TEST_F(ChannelOwnerTest, AnotherUserCannotUseAChannelWhoseNumberItKnows) {
  OtherUsersClient victim(socket(), kVictim);
  const std::uint16_t ch = OtherUsersClient::Channel(victim.Run(OtherUsersClient::kOpen));
  ASSERT_NE(ch, 0);
  ASSERT_EQ(victim.Run(OtherUsersClient::kLogin, ch), 0u);
  ASSERT_EQ(victim.Run(OtherUsersClient::kStatus, ch) & kLoggedIn, kLoggedIn);
  const std::uint16_t none = ch == 0x5A5A ? 1 : ch ^ 0x5A5A;  // the only open channel is ch

  // Each frame on the victim's channel is answered exactly as on a channel
  // that does not exist: the same error and the same bytes.
  Client other(socket());
  const Bytes block(128, 0);
  const struct {
    const char* what;
    std::function<Bytes(std::uint16_t)> frame;
  } kFrames[] = {
      {"module status", [](std::uint16_t c) { return Frame(command::kModuleStatus, c); }},
      {"echo", [](std::uint16_t c) { return EchoFrame(c, "mine?"); }},
      {"raw private operation with basic key 0", [&](std::uint16_t c) { return Frame(command::kPrivateKeyCalc, c, {0x0100}, block); }},
      {"too short for its command", [](std::uint16_t c) { return Frame(command::kPrivateKeyCalc, c); }},
      {"unknown command", [](std::uint16_t c) { return Frame(static_cast<std::uint16_t>(command::kCommandCount), c); }},
      {"logout", [](std::uint16_t c) { return Frame(command::kLogout, c); }},
      {"close", [](std::uint16_t c) { return Frame(command::kClose, c); }},
      // Non-volatile writes take the service's group-commit path.
      {"non-volatile write", [](std::uint16_t c) { return Frame(command::kWriteNonVolatile, c, {1, 0x5200}, Bytes{1, 2}); }},
  };
  for (const auto& k : kFrames) {
    const Reply theirs = other.Exchange(1, k.frame(ch), 2048);
    const Reply nobodys = other.Exchange(2, k.frame(none), 2048);
    EXPECT_EQ(theirs.error, nobodys.error) << k.what;
    EXPECT_EQ(theirs.data, nobodys.data) << k.what;
  }
  EXPECT_EQ(other.Exchange(3, Frame(command::kModuleStatus, ch), 8).data, kUnknownChannelFrame);

  // None of it touched the channel: still open, still logged in.
  EXPECT_EQ(victim.Run(OtherUsersClient::kStatus, ch) & kLoggedIn, kLoggedIn);
  // Nor did it make the other user a user of it: with the victim's
  // connection the channel ends, though the other one is still connected.
  ASSERT_EQ(victim.Run(OtherUsersClient::kReconnect), 0u);
  EXPECT_EQ(victim.Run(OtherUsersClient::kStatus, ch), kUnknownChannel);
  EXPECT_TRUE(other.connected());
}

TEST_F(ChannelOwnerTest, ASweepOfEveryChannelNumberFindsNoLoginAndIsCutOff) {
  // 65,535 exchanges with a daemon under ThreadSanitizer outlast the test's
  // limit; the sweep is no concurrency case, and the other builds run it.
  if (test::kThreadSanitizer) GTEST_SKIP() << "too slow under ThreadSanitizer: run in the default and asan builds";
  OtherUsersClient victim(socket(), kVictim);
  const std::uint16_t ch = OtherUsersClient::Channel(victim.Run(OtherUsersClient::kOpen));
  ASSERT_NE(ch, 0);
  ASSERT_EQ(victim.Run(OtherUsersClient::kLogin, ch), 0u);

  // A client without the PIN sends the status command, which needs no
  // login, to every channel number, connecting again whenever it is cut
  // off; where it found a logged-in channel it would run a raw private
  // operation with basic key 0.
  const auto start = std::chrono::steady_clock::now();
  unsigned answered = 0, unanswered = 0, loggedIn = 0, loginsUsed = 0, otherAnswers = 0;
  auto sweeper = std::make_unique<Client>(socket());
  for (std::uint32_t n = 1; n <= 0xFFFF; ++n) {
    const std::uint16_t number = static_cast<std::uint16_t>(n);
    Reply r;
    if (!sweeper->TryExchange(Frame(command::kModuleStatus, number), 8, r)) {
      ++unanswered;
      sweeper = std::make_unique<Client>(socket());
      continue;
    }
    ++answered;
    if (r.data == kUnknownChannelFrame) continue;
    ++otherAnswers;
    if ((Client::StatusWord(r) & 0xFFFF0000u) == 0 && (Client::StatusWord(r) & kLoggedIn) != 0) {
      ++loggedIn;
      Reply op;
      if (sweeper->TryExchange(Frame(command::kPrivateKeyCalc, number, {0x0100}, Bytes(128, 0)), 2048, op) && op.sw() == 0) ++loginsUsed;
    }
  }
  const double seconds = SecondsSince(start);
  EXPECT_EQ(loggedIn, 0u);
  EXPECT_EQ(loginsUsed, 0u);
  EXPECT_EQ(otherAnswers, 0u);
  // Cut off by the budget: the burst and what the sweep's time refilled
  // were answered, nothing else.
  EXPECT_LE(answered, GuessBudget::kBurst + 1 + GuessBudget::kPerSecond * seconds) << seconds << " s";
  EXPECT_EQ(answered + unanswered, 0xFFFFu);

  // The victim's login is its own: still there while it is connected, and
  // gone with its connection, not kept by the sweeper's frames.
  EXPECT_EQ(victim.Run(OtherUsersClient::kStatus, ch) & kLoggedIn, kLoggedIn);
  ASSERT_EQ(victim.Run(OtherUsersClient::kReconnect), 0u);
  EXPECT_EQ(victim.Run(OtherUsersClient::kStatus, ch), kUnknownChannel);
}

TEST_F(ChannelOwnerTest, OneUserHoldsAtMostHalfOfTheChannelTable) {
  const std::uint32_t kTableFull = std::uint32_t{Sw(0x6A, 0x84)} << 16;
  Client mine(socket());
  std::vector<std::uint16_t> held;
  for (std::size_t i = 0; i < kMaxChannelsPerUser; ++i) held.push_back(mine.OpenChannel());
  EXPECT_EQ(std::count(held.begin(), held.end(), 0), 0);
  EXPECT_EQ(mine.Exchange(1, Client::OpenFrame(), 6).data, Hex("6A840000"));  // this user's half is full

  // Another user still gets the other half, and then the table is full.
  OtherUsersClient victim(socket(), kVictim);
  for (std::size_t i = 0; i < kMaxChannelsPerUser; ++i) {
    EXPECT_NE(OtherUsersClient::Channel(victim.Run(OtherUsersClient::kOpen)), 0) << i;
  }
  OtherUsersClient third(socket(), kThirdUser);
  EXPECT_EQ(third.Run(OtherUsersClient::kOpen), kTableFull);
  EXPECT_EQ(victim.Run(OtherUsersClient::kOpen), kTableFull);
  // A channel given back makes room for whoever is below its share.
  EXPECT_EQ(mine.Exchange(2, Frame(command::kClose, held.back()), 4).sw(), 0);
  EXPECT_EQ(victim.Run(OtherUsersClient::kOpen), kTableFull);
  EXPECT_NE(OtherUsersClient::Channel(third.Run(OtherUsersClient::kOpen)), 0);
}

class SharedDirectoryTest : public DaemonTest {
 protected:
  void PrepareDeviceDir(const std::filesystem::path& dir) override { ASSERT_EQ(chmod(dir.c_str(), 0770), 0); }
};

TEST_F(SharedDirectoryTest, TheControlSocketIsTheOwnersAloneAndNothingIsLeftOfTheBinding) {
  struct stat st {};
  ASSERT_EQ(lstat(controlSocket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(lstat(socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  // Insertion binds the device socket again the same way.
  server_->Remove();
  std::string error;
  ASSERT_TRUE(server_->Insert(error)) << error;
  ASSERT_EQ(lstat(socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(deviceDir_->path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{devsvc::DeviceSocketName(), devsvc::ControlSocketName()}));
}

TEST_F(DaemonTest, AnIdleControlConnectionHoldsUpNobody) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, controlSocket().c_str(), sizeof addr.sun_path - 1);
  // One connected that never sends a byte, one that stopped in the middle
  // of its line: the service must still answer the others.
  int idle[2];
  for (int& fd : idle) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  ASSERT_EQ(send(idle[1], "sta", 3, MSG_NOSIGNAL), 3);
  EXPECT_EQ(ControlLine(controlSocket(), "status").rfind("ok present=yes", 0), 0u);
  EXPECT_EQ(ControlLine(controlSocket(), "remove"), "ok removed\n");
  EXPECT_EQ(ControlLine(controlSocket(), "insert"), "ok inserted\n");
  // The one in the middle of its line is answered once it ends it.
  ASSERT_EQ(send(idle[1], "tus\n", 4, MSG_NOSIGNAL), 4);
  std::string reply;
  char buf[256];
  for (ssize_t n; (n = recv(idle[1], buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(reply.rfind("ok present=yes", 0), 0u) << reply;
  for (int fd : idle) ::close(fd);
}

// --- Named events are the only files the service writes -------------------

TEST_F(DaemonTest, RemovalWritesOnlyIntoHeldNamedEvents) {
  const std::filesystem::path dir = deviceDir_->path();
  ScratchDir elsewhere;
  auto write = [](const std::filesystem::path& p, const Bytes& content) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                             static_cast<std::streamsize>(content.size()));
  };
  auto read = [](const std::filesystem::path& p) {
    if (std::filesystem::is_directory(p)) return Bytes();
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // Holds the file as a module holds an event (a shared lock on byte 0).
  std::vector<int> holders;
  auto hold = [&](const std::filesystem::path& p) {
    const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0) << p;
    holders.push_back(fd);
  };
  const Bytes page(4096, 0);
  Bytes notAState = page;
  notAState[0] = 0x53;
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  } kCases[] = {
      {"token.db", [&](const std::filesystem::path& p) { write(p, Bytes(8192, 0x11)); hold(p); }},
      {"unheld-page", [&](const std::filesystem::path& p) { write(p, page); }},
      {"held-short", [&](const std::filesystem::path& p) { write(p, Bytes(64, 0)); hold(p); }},
      {"held-not-a-state", [&](const std::filesystem::path& p) { write(p, notAState); hold(p); }},
      {"link-to-a-held-page", [&](const std::filesystem::path& p) {
         write(elsewhere.path() / "target", page);
         hold(elsewhere.path() / "target");
         std::filesystem::create_symlink(elsewhere.path() / "target", p);
       }},
      {"second-name-of-a-held-page", [&](const std::filesystem::path& p) {
         write(dir / "first-name", page);
         hold(dir / "first-name");
         std::filesystem::create_hard_link(dir / "first-name", p);
       }},
      {"a-directory", [&](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
  };
  Client c(socket());
  std::uint32_t tag = 0;
  std::vector<Bytes> before;
  for (const auto& k : kCases) {
    k.make(dir / k.name);
    before.push_back(read(std::filesystem::canonical(dir / k.name)));
    c.Send(++tag, kIoctlRegister, Text(k.name), 0);
    Reply r;
    ASSERT_TRUE(c.Read(r));
    ASSERT_EQ(r.error, 0u) << k.name;
  }
  // And one real event, which is set.
  sm::platform::linux_backend::NamedEvent event;
  ASSERT_EQ(event.Open(dir, "Global\\TARNOUSB-77"), 0);
  c.Send(++tag, kIoctlRegister, Text("Global\\TARNOUSB-77"), 0);
  Reply r;
  ASSERT_TRUE(c.Read(r));

  server_->Remove();

  EXPECT_TRUE(event.IsSet());
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(read(std::filesystem::canonical(dir / kCases[i].name)), before[i]) << kCases[i].name;
  }
  for (int fd : holders) ::close(fd);
}

TEST(LogText, NamesFromClientsAreEscapedAndCut) {
  const struct {
    std::string in;
    std::size_t limit;
    std::string out;
  } kCases[] = {
      {"Global_TARNOUSB-1", 64, "Global_TARNOUSB-1"},
      {"Global\\TARNOUSB-1", 64, "Global\\\\TARNOUSB-1"},
      {std::string("a\nb\x1b[2J\x7f\xff", 9), 64, "a\\x0ab\\x1b[2J\\x7f\\xff"},
      {std::string(10, 'x'), 4, "xxxx... (10 bytes)"},
      {"", 64, ""},
  };
  for (const auto& k : kCases) EXPECT_EQ(Printable(k.in, k.limit), k.out) << k.in;
}

// At the debug level each exchange request is one line per connection:
// the request's tag, the command by name, the channel, the lengths and the
// status word; never the bytes of the frame (the PIN, the echoed text).
TEST_F(DaemonTest, DebugLevelShowsEachRequestWithoutItsBytes) {
  LogCapture log;
  SetLogLevel(LogLevel::kDebug);
  Client c(socket());
  const std::uint16_t ch = c.OpenChannel();
  c.Login(ch);
  const std::string text = "echoed-words-1234";
  EXPECT_EQ(c.Exchange(7, EchoFrame(ch, text)).sw(), 0);
  EXPECT_EQ(c.Exchange(8, Frame(command::kModuleStatus, ch ^ 0x5555), 8).sw(), 0x8168);
  SetLogLevel(LogLevel::kInfo);
  const std::string on = " on channel " + std::to_string(ch) + ", ";
  const std::string lines[] = {
      ": request 99: open on channel " + std::to_string(ch) + ", 6 bytes in, 6 bytes out, status 0x0000",
      ": request 98: login" + on + std::to_string(Client::LoginFrame(ch).size()) + " bytes in, 4 bytes out, status 0x0000",
      ": request 7: echo" + on + std::to_string(EchoFrame(ch, text).size()) + " bytes in, " +
          std::to_string(4 + PaddedString(text).size()) + " bytes out, status 0x0000",
      // A channel it does not have: the frame ran on none.
      ": request 8: module status on channel 0, 4 bytes in, 4 bytes out, status 0x8168",
  };
  for (const std::string& line : lines) EXPECT_EQ(log.Count(line), 1u) << line;
  EXPECT_EQ(log.Count(kPin), 0u);
  EXPECT_EQ(log.Count(text), 0u);
}

// The daemon as its own process, killed with SIGKILL in the middle of a
// stream of acknowledged non-volatile writes.
class CrashTest : public TokenFixture {};

TEST_F(CrashTest, EveryAcknowledgedWriteSurvivesKill9) {
  token_.reset();  // the daemon opens the store itself
  ScratchDir devices;
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(err[1], STDERR_FILENO);
    ::close(err[0]);
    execl(SMTOKEND_PATH, SMTOKEND_PATH, "--state-dir", stateDir().c_str(), "--device-dir", devices.path().c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(err[1]);
  // Ready when it says it is serving.
  std::string log;
  char ch;
  while (log.find("serving") == std::string::npos && ::read(err[0], &ch, 1) == 1) log.push_back(ch);
  ASSERT_NE(log.find("serving"), std::string::npos) << log;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint16_t> acked;
  std::thread writer([&] {
    Client c(devices.path() / devsvc::DeviceSocketName());
    const std::uint16_t channel = c.OpenChannel();
    const Bytes pin = PaddedString(kPin);
    const Bytes login = Frame(command::kLogin, channel, {static_cast<std::uint16_t>(pin.size() / 2)}, pin);
    if (c.Exchange(1, login, 2048).sw() != 0) return;
    // Two writes in flight; word i of the application area gets value i + 1.
    // After the kill a send may fail; the reads below then end the loop.
    auto send = [&](std::uint16_t i) {
      const std::uint16_t v = static_cast<std::uint16_t>(i + 1);
      c.TrySend(i, kIoctlExchange,
                Frame(command::kWriteNonVolatile, channel, {1, static_cast<std::uint16_t>(0x50A8 + i)},
                      Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}),
                4);
    };
    std::uint16_t next = 0;
    send(next++);
    for (;;) {
      if (next < 8000) send(next++);
      Reply r;
      if (!c.Read(r)) break;
      if (r.error != 0 || r.sw() != 0) break;
      std::lock_guard<std::mutex> lock(mu);
      acked.push_back(static_cast<std::uint16_t>(r.tag));
      cv.notify_all();
    }
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return acked.size() >= 60; });
  }
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  writer.join();
  ::close(err[0]);

  std::string error;
  auto store = Store::Open(stateDir(), error);
  ASSERT_NE(store, nullptr) << error;
  StoreContents contents;
  ASSERT_TRUE(store->Load(contents));
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_GE(acked.size(), 60u);
  for (std::uint16_t i : acked) {
    const std::size_t off = 2u * (0x50A8 - 0x4800 + i);
    const std::uint16_t v = static_cast<std::uint16_t>(contents.nv[off] | contents.nv[off + 1] << 8);
    EXPECT_EQ(v, i + 1) << "acknowledged write " << i;
  }
}

// A datagram socket bound at `path`, for a daemon's readiness messages
// ($NOTIFY_SOCKET); -1 when it cannot be made.
int BindNotifySocket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The daemon refuses to start where it could be made to hurt its own store
// or write through a link.
class StartupTest : public TokenFixture {
 protected:
  void SetUp() override {
    TokenFixture::SetUp();
    token_.reset();  // the daemon opens the store itself
  }
  void TearDown() override {
    // A daemon that did start (it should not have) is stopped.
    for (pid_t pid : started_) kill(pid, SIGTERM);
  }
  // A state directory at `dir` holding a copy of the provisioned store.
  void MakeState(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    std::filesystem::copy_file(stateDir() / Store::kFileName, dir / Store::kFileName);
  }
  // Runs smtokend --daemon; its exit status, and what it wrote in `log`.
  int Start(const std::filesystem::path& state, const std::filesystem::path& device,
            const std::filesystem::path& pidFile, std::string& log) {
    const std::filesystem::path logFile = scratch_.path() / "log";
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(127);
      execl(SMTOKEND_PATH, SMTOKEND_PATH, "--state-dir", state.c_str(), "--device-dir", device.c_str(), "--daemon",
            "--pid-file", pidFile.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    std::ifstream in(logFile);
    log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (WEXITSTATUS(status) == 0) {
      pid_t daemon = 0;
      std::ifstream(pidFile) >> daemon;
      if (daemon > 0) started_.push_back(daemon);
    }
    return WEXITSTATUS(status);
  }

  ScratchDir scratch_;
  std::vector<pid_t> started_;
};

TEST_F(StartupTest, StateAndDeviceDirectoriesMustBeApart) {
  const std::filesystem::path root = scratch_.path();
  const struct {
    const char* what;
    std::filesystem::path state, device;
    const char* message;
  } kCases[] = {
      {"state inside device", root / "a" / "dev" / "state", root / "a" / "dev", "inside the device directory"},
      {"device inside state", root / "b" / "state", root / "b" / "state" / "dev", "inside the state directory"},
      {"one directory", root / "c" / "both", root / "c" / "both", "inside the device directory"},
      {"state inside device through a link", root / "d" / "link" / "state", root / "d" / "dev",
       "inside the device directory"},
  };
  std::filesystem::create_directories(root / "d" / "dev");
  std::filesystem::create_directory_symlink(root / "d" / "dev", root / "d" / "link");
  for (const auto& k : kCases) {
    MakeState(k.state);
    std::string log;
    EXPECT_EQ(Start(k.state, k.device, root / (std::string(k.what) + ".pid"), log), 1) << k.what;
    EXPECT_NE(log.find(k.message), std::string::npos) << k.what << ": " << log;
    EXPECT_FALSE(std::filesystem::exists(k.device / devsvc::DeviceSocketName())) << k.what;
  }
}

TEST_F(StartupTest, ThePidFileIsNotWrittenThroughALink) {
  const std::filesystem::path root = scratch_.path();
  MakeState(root / "state");
  {
    std::ofstream(root / "victim") << "keep\n";
  }
  std::filesystem::create_symlink(root / "victim", root / "smtokend.pid");
  std::string log;
  EXPECT_EQ(Start(root / "state", root / "dev", root / "smtokend.pid", log), 1);
  EXPECT_NE(log.find("pid file"), std::string::npos) << log;
  std::ifstream in(root / "victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "keep\n");
}

// Under a service manager: READY=1 on $NOTIFY_SOCKET once it serves, and on
// SIGTERM STOPPING=1, the device socket taken away and exit status 0.
TEST_F(StartupTest, NotifiesReadinessAndStopsCleanlyOnSigterm) {
  const std::filesystem::path root = scratch_.path();
  MakeState(root / "state");
  const std::filesystem::path notifyPath = root / "notify";
  const int notify = BindNotifySocket(notifyPath);
  ASSERT_GE(notify, 0);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("NOTIFY_SOCKET", notifyPath.c_str(), 1);
    execl(SMTOKEND_PATH, SMTOKEND_PATH, "--state-dir", (root / "state").c_str(), "--device-dir",
          (root / "dev").c_str(), "--log-level", "error", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The next message, or "" when the daemon ended first.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);
  auto next = [&] {
    pollfd fds[2] = {{notify, POLLIN, 0}, {pidfd, POLLIN, 0}};
    if (poll(fds, 2, -1) <= 0 || !(fds[0].revents & POLLIN)) return std::string();
    char buffer[256];
    const ssize_t n = ::recv(notify, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  };
  EXPECT_EQ(next(), "READY=1");
  EXPECT_TRUE(std::filesystem::exists(root / "dev" / devsvc::DeviceSocketName())) << "ready before serving";
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(next(), "STOPPING=1");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(std::filesystem::exists(root / "dev" / devsvc::DeviceSocketName()));
  ::close(pidfd);
  ::close(notify);
}

// --- The loopback TCP listener ---------------------------------------------

int ConnectTcp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class TcpBridgeTest : public DaemonTest {
 protected:
  void ConfigureServer(Server& server) override {
    secretDir_ = std::make_unique<ScratchDir>();
    server.ListenTcp(0, secretFile());
  }
  std::filesystem::path secretFile() const { return secretDir_->path() / "bridge"; }
  // The secret as the file gives it, hex and bytes.
  std::string SecretHex() const {
    std::ifstream in(secretFile());
    std::string word, hex;
    while (in >> word) {
      if (word == "secret") in >> hex;
    }
    return hex;
  }
  test::BridgeClient::Secret Secret() const {
    const Bytes bytes = Hex(SecretHex());
    test::BridgeClient::Secret secret{};
    EXPECT_EQ(bytes.size(), secret.size());
    std::copy_n(bytes.begin(), std::min(bytes.size(), secret.size()), secret.begin());
    return secret;
  }
  // A TCP connection that made the handshake for `role` and was admitted.
  std::unique_ptr<Client> Admitted() {
    auto c = std::make_unique<Client>(Client::Connected{ConnectTcp(server_->tcpPort())});
    EXPECT_TRUE(test::BridgeClient(c->fd(), Secret()).Run(devsvc::kRoleDevice));
    Reply r;
    EXPECT_TRUE(c->Read(r));
    EXPECT_EQ(r.tag, devsvc::kAdmissionTag);
    EXPECT_EQ(r.error, 0u);
    EXPECT_TRUE(r.data.empty());
    return c;
  }
  std::string TcpControl(const std::string& line) {
    Client c(Client::Connected{ConnectTcp(server_->tcpPort())});
    EXPECT_TRUE(test::BridgeClient(c.fd(), Secret()).Run(devsvc::kRoleControl));
    EXPECT_TRUE(c.SendRaw(Text(line + "\n")));
    std::string reply;
    for (std::uint8_t byte; recv(c.fd(), &byte, 1, 0) == 1;) reply.push_back(static_cast<char>(byte));
    return reply;
  }

  std::unique_ptr<ScratchDir> secretDir_;
};

TEST_F(TcpBridgeTest, TheSecretFileIsTheOwnersAndGoesWithTheService) {
  struct stat st{};
  ASSERT_EQ(lstat(secretFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream in(secretFile());
  std::string portWord, secretWord, hex;
  unsigned port = 0;
  in >> portWord >> port >> secretWord >> hex;
  EXPECT_EQ(portWord, "port");
  EXPECT_EQ(port, server_->tcpPort());
  EXPECT_NE(port, 0u);
  EXPECT_EQ(secretWord, "secret");
  EXPECT_EQ(Hex(hex).size(), devsvc::kSecretSize);
  // Nothing is left beside it, and a second service does not take the file.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(secretDir_->path())) ++entries;
  EXPECT_EQ(entries, 1u);
  ScratchDir otherDevice;
  Server other(otherDevice.path(), LoadToken());
  other.ListenTcp(0, secretFile());
  std::string error;
  EXPECT_FALSE(other.Start(error));
  EXPECT_NE(error.find("exists already"), std::string::npos) << error;
  std::ifstream again(secretFile());
  std::string unchanged((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  EXPECT_NE(unchanged.find(hex), std::string::npos);
  server_->Stop();
  EXPECT_FALSE(std::filesystem::exists(secretFile()));
}

TEST_F(TcpBridgeTest, OnlyAConnectionThatProvesTheSecretIsServed) {
  const test::BridgeClient::Secret secret = Secret();
  test::BridgeClient::Secret wrong = secret;
  wrong.back() ^= 0x01;
  const Bytes request = [] {
    Bytes r;
    Put32(r, 1);
    Put32(r, kIoctlExchange);
    const Bytes frame = Frame(command::kOpen, 0, {0});
    Put32(r, static_cast<std::uint32_t>(frame.size()));
    Put32(r, 6);
    r.insert(r.end(), frame.begin(), frame.end());
    return r;
  }();
  // How far each client goes: the bytes of its hello it sends (all of them
  // when kWhole), then with a whole hello for the device role the challenge
  // it reads and the bytes of its answer it sends, spoiled or not.
  constexpr std::size_t kWhole = ~std::size_t{0};
  const struct {
    const char* name;
    test::BridgeClient::Secret clientSecret;
    std::uint32_t role;
    std::size_t helloBytes, answerBytes;
    bool spoilAnswer;
    const char* logged;
  } kRefused[] = {
      {"nothing at all", secret, devsvc::kRoleDevice, 0, 0, false, "after 0 of the 68"},
      {"a short hello", secret, devsvc::kRoleDevice, devsvc::kHelloSize - 1, 0, false, "after 35 of the 68"},
      {"a hello and no answer", secret, devsvc::kRoleDevice, kWhole, 0, false, "after 36 of the 68"},
      {"a short answer", secret, devsvc::kRoleDevice, kWhole, devsvc::kAnswerSize - 1, false, "after 67 of the 68"},
      {"a wrong answer", secret, devsvc::kRoleDevice, kWhole, kWhole, true, "wrong secret"},
      {"an answer without the secret", wrong, devsvc::kRoleDevice, kWhole, kWhole, false, "wrong secret"},
      {"an unknown role", secret, 7, kWhole, 0, false, "unknown role"},
  };
  for (const auto& k : kRefused) {
    SCOPED_TRACE(k.name);
    ::testing::internal::CaptureStderr();
    {
      Client c(Client::Connected{ConnectTcp(server_->tcpPort())});
      test::BridgeClient client(c.fd(), k.clientSecret);
      if (k.helloBytes == kWhole) {
        ASSERT_TRUE(client.SendHello(k.role));
      } else if (k.helloBytes > 0) {
        ASSERT_TRUE(c.SendRaw(Bytes(k.helloBytes, 0x33)));
      }
      if (k.helloBytes == kWhole && k.role == devsvc::kRoleDevice) {
        // The service proves the secret whatever the client holds; a client
        // without the secret cannot tell, and answers all the same.
        EXPECT_EQ(client.ReadChallenge(), k.clientSecret == secret);
        if (k.answerBytes == kWhole) {
          ASSERT_TRUE(client.SendAnswer(k.spoilAnswer ? std::optional<std::size_t>(5) : std::nullopt));
          // A request right behind it must not be served either.
          ASSERT_TRUE(c.SendRaw(request));
        } else if (k.answerBytes > 0) {
          ASSERT_TRUE(c.SendRaw(Bytes(k.answerBytes, 0x5A)));
        }
      }
      if (k.answerBytes != kWhole) c.EndWriting();
      EXPECT_TRUE(c.ClosedUnanswered());
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(k.logged), std::string::npos) << log;
    EXPECT_EQ(log.find(SecretHex()), std::string::npos) << "the log shows the secret";
    EXPECT_EQ(log.find(SecretHex().substr(0, 16)), std::string::npos) << "the log shows part of the secret";
  }
  // With the secret: a device connection like one on the Unix socket.
  const auto c = Admitted();
  const std::uint16_t ch = c->OpenChannel();
  EXPECT_NE(ch, 0);
  const Reply echo = c->Exchange(5, EchoFrame(ch, "over tcp"), 64);
  EXPECT_EQ(echo.sw(), 0);
  EXPECT_NE(std::string(echo.data.begin(), echo.data.end()).find("over tcp"), std::string::npos);
  EXPECT_NE(server_->StatusText().find("connections=1 "), std::string::npos) << server_->StatusText();
}

TEST_F(TcpBridgeTest, ADeviceConnectionOverTcpIsTheServicesOwnUser) {
  // The secret is in the service's user's file: a connection that proved
  // it shares that user's channels and that user's half of the table.
  const auto tcp = Admitted();
  const std::uint16_t ch = tcp->OpenChannel();
  tcp->Login(ch);
  Client local(socket());  // the test runs as the service's user
  EXPECT_EQ(local.ModuleStatus(ch) & 1, 1u);
  for (std::size_t i = 1; i < kMaxChannelsPerUser; ++i) EXPECT_NE(local.OpenChannel(), 0) << i;
  EXPECT_EQ(tcp->Exchange(1, Client::OpenFrame(), 6).data, Hex("6A840000"));
}

TEST_F(TcpBridgeTest, RemovalSendsTheNoticeFirstAndAdmitsNobodyUntilInsertion) {
  const auto a = Admitted(), b = Admitted();
  const std::uint16_t ch = a->OpenChannel();
  // A registration carries the client's 4-byte event handle.
  a->Send(1, kIoctlRegister, Bytes{0x4C, 0, 0, 0}, 0);
  Reply r;
  ASSERT_TRUE(a->Read(r));
  EXPECT_EQ(r.error, 0u);
  a->Send(2, kIoctlRegister, Bytes{0x4C, 0, 0}, 0);
  ASSERT_TRUE(a->Read(r));
  EXPECT_EQ(r.error, static_cast<std::uint32_t>(EINVAL));
  server_->WithholdNext();
  a->Send(3, kIoctlExchange, Frame(command::kModuleStatus, ch), 8);
  EXPECT_EQ(a->Exchange(4, Frame(command::kModuleStatus, ch), 8).error, 0u);  // request 3 is pending

  EXPECT_EQ(TcpControl("remove"), "ok removed\n");

  for (Client* c : {a.get(), b.get()}) {
    ASSERT_TRUE(c->Read(r));
    EXPECT_EQ(r.tag, devsvc::kRemovalNoticeTag);
    EXPECT_EQ(r.error, static_cast<std::uint32_t>(ENODEV));
    EXPECT_TRUE(r.data.empty());
  }
  ASSERT_TRUE(a->Read(r));
  EXPECT_EQ(r.tag, 3u);
  EXPECT_EQ(r.error, static_cast<std::uint32_t>(ENODEV));
  EXPECT_FALSE(a->Read(r));
  EXPECT_FALSE(b->Read(r));

  // While the token is out a connection with the secret is told so and closed.
  {
    Client out(Client::Connected{ConnectTcp(server_->tcpPort())});
    ASSERT_TRUE(test::BridgeClient(out.fd(), Secret()).Run(devsvc::kRoleDevice));
    ASSERT_TRUE(out.Read(r));
    EXPECT_EQ(r.tag, devsvc::kAdmissionTag);
    EXPECT_EQ(r.error, static_cast<std::uint32_t>(ENODEV));
    EXPECT_FALSE(out.Read(r));
  }
  EXPECT_EQ(TcpControl("status").rfind("ok present=no", 0), 0u);
  EXPECT_EQ(TcpControl("insert"), "ok inserted\n");
  const auto c = Admitted();
  EXPECT_NE(c->OpenChannel(), 0);
}

// Past the cap the oldest handshake goes; every handshake ends at its
// deadline; a client that answers at once is served meanwhile.
TEST_F(TcpBridgeTest, HandshakesHaveACapAndADeadline) {
  constexpr std::size_t kOverCap = 8;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Client>> idle;
  for (std::size_t i = 0; i < Server::kMaxPendingHandshakes + kOverCap; ++i) {
    idle.push_back(std::make_unique<Client>(Client::Connected{ConnectTcp(server_->tcpPort())}));
    ASSERT_GE(idle.back()->fd(), 0);
  }
  // Accepted after all of them, so by the time it is served every one of
  // them has been taken, and the oldest closed to make room (one more for
  // this connection).
  const auto c = Admitted();
  EXPECT_NE(c->OpenChannel(), 0);
  auto ended = [](const Client& k) {
    pollfd p{k.fd(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  };
  for (std::size_t i = 0; i < idle.size(); ++i) {
    EXPECT_EQ(ended(*idle[i]), i <= kOverCap) << "connection " << i;
  }
  // The others end at their deadline, not before.
  EXPECT_TRUE(idle.back()->ClosedUnanswered());
  EXPECT_GE(std::chrono::steady_clock::now() - start, Server::kHandshakeDeadline);
  EXPECT_NE(c->OpenChannel(), 0) << "an admitted connection has no deadline";
}

TEST(LogLimitTest, WritesABurstThenHoldsBack) {
  LogLimit limit;
  ::testing::internal::CaptureStderr();
  for (std::uint32_t i = 0; i < 3 * LogLimit::kBurst; ++i) LogLimited(limit, LogLevel::kError, "line {}", i);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), LogLimit::kBurst) << log;
  EXPECT_NE(log.find("line 9"), std::string::npos) << log;
  EXPECT_EQ(log.find("line 10"), std::string::npos) << log;
  std::uint64_t leftOut = 0;
  EXPECT_FALSE(limit.Take(leftOut));
}

// smtokend as a child process with a descriptor limit of its own, on a
// copy of the store, with the TCP listener.
class DescriptorLimitTest : public StartupTest {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    StartupTest::TearDown();
  }
  // Starts it and returns once it serves (READY=1).
  void Start(rlim_t descriptors) {
    const std::filesystem::path root = scratch_.path();
    MakeState(root / "state");
    const std::filesystem::path notifyPath = root / "notify";
    const int notify = BindNotifySocket(notifyPath);
    ASSERT_GE(notify, 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      const rlimit limit{descriptors, descriptors};
      const int log = ::open(logFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (log < 0 || dup2(log, STDERR_FILENO) < 0 || setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
      setenv("NOTIFY_SOCKET", notifyPath.c_str(), 1);
      execl(SMTOKEND_PATH, SMTOKEND_PATH, "--state-dir", (root / "state").c_str(), "--device-dir",
            (root / "dev").c_str(), "--tcp-listen", "127.0.0.1:0", "--tcp-secret-file", (root / "bridge").c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    ASSERT_GE(pidfd_, 0);
    pollfd fds[2] = {{notify, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    char buffer[64] = {};
    ASSERT_EQ(poll(fds, 2, -1), 1);
    ASSERT_TRUE(fds[0].revents & POLLIN) << "smtokend ended: " << Log();
    ASSERT_GT(::recv(notify, buffer, sizeof buffer - 1, 0), 0);
    EXPECT_STREQ(buffer, "READY=1");
    ::close(notify);
    std::ifstream in(root / "bridge");
    std::string word, hex;
    while (in >> word) {
      if (word == "port") in >> port_;
      if (word == "secret") in >> hex;
    }
    const Bytes bytes = Hex(hex);
    ASSERT_EQ(bytes.size(), secret_.size());
    std::copy(bytes.begin(), bytes.end(), secret_.begin());
  }
  std::filesystem::path logFile() const { return scratch_.path() / "log"; }
  // A hang guard, never part of what a test checks: a read that waits 30 s
  // fails, so that a broken service fails the test instead of hanging it.
  static void Guard(const Client& c) {
    const timeval limit{30, 0};
    setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  std::filesystem::path socket() const { return scratch_.path() / "dev" / "trnusb-0"; }
  std::string Log() const {
    std::ifstream in(logFile());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The CPU time the daemon has used, in clock ticks (utime + stime).
  unsigned long long CpuTicks() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));  // after "pid (comm) "
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return utime + stime;
  }
  // A TCP connection admitted with the secret, and a request served on it.
  bool AdmittedAndServed() {
    Client c(Client::Connected{ConnectTcp(port_)});
    Guard(c);
    if (!test::BridgeClient(c.fd(), secret_).Run(devsvc::kRoleDevice)) return false;
    Reply r;
    if (!c.Read(r) || r.tag != devsvc::kAdmissionTag || r.error != 0) return false;
    return c.OpenChannel() != 0;
  }
  // Whether the daemon stays idle for one handshake deadline with nobody
  // doing anything: the wait is for an idle connection's end at its
  // deadline, and over it the daemon may use a tenth of the time.
  void ExpectIdle() {
    const unsigned long long before = CpuTicks();
    const auto start = std::chrono::steady_clock::now();
    Client idle(Client::Connected{ConnectTcp(port_)});
    Guard(idle);
    EXPECT_TRUE(idle.ClosedUnanswered());
    const auto waited = std::chrono::steady_clock::now() - start;
    const unsigned long long used = CpuTicks() - before;
    const auto ticks = static_cast<unsigned long long>(std::chrono::duration<double>(waited).count() *
                                                       static_cast<double>(sysconf(_SC_CLK_TCK)));
    EXPECT_LE(used, ticks / 10) << "the daemon used " << used << " of " << ticks << " clock ticks";
  }

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::uint16_t port_ = 0;
  test::BridgeClient::Secret secret_{};
};

// 1,100 connections that never finish their handshake, against a daemon
// with 1,024 descriptors: a client with the secret is admitted meanwhile,
// and once they are gone the daemon is idle.
TEST_F(DescriptorLimitTest, TheBridgeAdmitsAClientWhileHandshakesAreHeld) {
  Start(1024);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 1100; ++i) {
    held.push_back(std::make_unique<Client>(Client::Connected{ConnectTcp(port_)}));
    ASSERT_GE(held.back()->fd(), 0) << i;
  }
  EXPECT_TRUE(AdmittedAndServed()) << Log();
  held.clear();
  ExpectIdle();
  EXPECT_TRUE(AdmittedAndServed()) << Log();
}

// Out of descriptors, each listener (the device socket, the control socket,
// the TCP listener) closes a connection it cannot serve at once, logs that
// a bounded number of times, and serves again once descriptors are free.
//
// Not under AddressSanitizer: its UndefinedBehaviorSanitizer companion
// checks that memory is readable through a pipe of its own, so in a daemon
// with no descriptor left it takes every object for unreadable and reports
// a bad vptr where there is none, which ends the daemon.
TEST_F(DescriptorLimitTest, EveryListenerSurvivesRunningOutOfDescriptors) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to check memory";
  Start(64);
  // Device connections, each served, until one is refused for want of a
  // descriptor.
  std::vector<std::unique_ptr<Client>> held;
  for (;;) {
    auto c = std::make_unique<Client>(socket());
    ASSERT_TRUE(c->connected());
    Guard(*c);
    Reply r;
    if (!c->TrySend(1, kIoctlResetPipe, Bytes{0, 0, 0, 0}, 0) || !c->Read(r)) break;  // closed unserved
    held.push_back(std::move(c));
    ASSERT_LT(held.size(), 64u) << "more connections than descriptors";
  }
  ASSERT_FALSE(held.empty());
  // Many more on every listener. Each is closed at once, or served when a
  // descriptor happened to be free (the service uses some for moments, to
  // read group memberships say); none is left waiting. Those served stay
  // connected and keep their descriptors.
  const struct {
    const char* name;
    std::function<bool(std::unique_ptr<Client>&)> served;
  } kListeners[] = {
      {"device socket",
       [&](std::unique_ptr<Client>& c) {
         c = std::make_unique<Client>(socket());
         Guard(*c);
         Reply r;
         return c->TrySend(2, kIoctlResetPipe, Bytes{0, 0, 0, 0}, 0) && c->Read(r);
       }},
      {"control socket",
       [&](std::unique_ptr<Client>& c) {
         c = std::make_unique<Client>(scratch_.path() / "dev" / "trnusb-0.control");
         Guard(*c);
         std::uint8_t b;
         return c->SendRaw(Text("status\n")) && recv(c->fd(), &b, 1, 0) == 1;
       }},
      {"tcp listener",
       [&](std::unique_ptr<Client>& c) {
         c = std::make_unique<Client>(Client::Connected{ConnectTcp(port_)});
         Guard(*c);
         test::BridgeClient handshake(c->fd(), secret_);
         return handshake.SendHello(devsvc::kRoleDevice) && handshake.ReadChallenge();
       }},
  };
  for (const auto& l : kListeners) {
    std::size_t shed = 0;
    for (std::uint32_t i = 0; i < 3 * LogLimit::kBurst; ++i) {
      std::unique_ptr<Client> c;
      if (l.served(c)) {
        held.push_back(std::move(c));
      } else {
        ++shed;
      }
    }
    EXPECT_GE(shed, 2 * LogLimit::kBurst) << l.name;
  }
  // Each listener logged at most a burst.
  std::istringstream log(Log());
  std::size_t lines = 0;
  for (std::string line; std::getline(log, line);) lines += line.find("accept on") != std::string::npos ? 1 : 0;
  EXPECT_LE(lines, 3 * LogLimit::kBurst) << Log();
  EXPECT_GE(lines, 3u) << Log();
  for (auto& c : held) c->EndAndAwaitClose();
  held.clear();
  EXPECT_TRUE(AdmittedAndServed()) << Log();
  ExpectIdle();
}

TEST(TcpListen, OnlyTheLoopbackAddressWithAPort) {
  const struct {
    const char* text;
    bool ok;
    std::uint16_t port;
  } kCases[] = {
      {"127.0.0.1:0", true, 0},        {"127.0.0.1:65535", true, 65535}, {"127.0.0.1:4711", true, 4711},
      {"0.0.0.0:4711", false, 0},      {"localhost:4711", false, 0},     {"127.0.0.10:4711", false, 0},
      {"[::1]:4711", false, 0},        {"127.0.0.1:65536", false, 0},    {"127.0.0.1:", false, 0},
      {"127.0.0.1:47x", false, 0},     {"127.0.0.1", false, 0},          {"127.0.0.1:-1", false, 0},
  };
  for (const auto& k : kCases) {
    std::uint16_t port = 1;
    std::string error;
    EXPECT_EQ(ParseTcpListen(k.text, port, error), k.ok) << k.text;
    if (k.ok) {
      EXPECT_EQ(port, k.port) << k.text;
    } else {
      EXPECT_FALSE(error.empty()) << k.text;
    }
  }
}

}  // namespace
}  // namespace sm::softtoken::testing
