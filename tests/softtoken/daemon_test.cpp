// The device service through raw protocol messages.
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <thread>

#include "daemon/server.h"
#include "platform/kernel_objects.h"
#include "support.h"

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
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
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
  std::uint16_t OpenChannel() {
    const Reply r = Exchange(99, Frame(0, 0, {0}), 6);
    EXPECT_EQ(r.data.size(), 6u);
    return r.data.size() == 6 ? static_cast<std::uint16_t>(r.data[4] | r.data[5] << 8) : 0;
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

Bytes EchoFrame(std::uint16_t channel, const std::string& text) { return Frame(44, channel, {static_cast<std::uint16_t>((text.size() + 1) / 2)}, PaddedString(text)); }

class DaemonTest : public TokenFixture {
 protected:
  void SetUp() override {
    TokenFixture::SetUp();
    deviceDir_ = std::make_unique<ScratchDir>();
    server_ = std::make_unique<Server>(deviceDir_->path(), std::move(token_));
    std::string error;
    ASSERT_TRUE(server_->Start(error)) << error;
  }
  void TearDown() override { server_.reset(); }
  std::filesystem::path socket() const { return deviceDir_->path() / "trnusb-0"; }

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
      EXPECT_EQ(c.Exchange(7, Frame(1, ch), 4).sw(), 0);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kClients * kRounds * 2);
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
      {"failed by control", kIoctlExchange, Frame(4, ch), 8, EIO, 0},
      {"failed by control, recovery request", kIoctlResetChannel, Bytes(zero, zero + 4), 0, EIO, 0},
      {"unknown code", 0x222051, Bytes(zero, zero + 4), 0, EINVAL, 0},
      {"frame without a channel word", kIoctlExchange, Bytes{4, 0, 1}, 8, EINVAL, 0},
      {"frame too short for its command", kIoctlExchange, Frame(44, ch, {8}, Bytes(4)), 64, EINVAL, 0},
      {"channel reset", kIoctlResetChannel, Bytes(zero, zero + 4), 0, 0, 0},
      {"pipe reset 3", kIoctlResetPipe, Bytes{3, 0, 0, 0}, 0, 0, 0},
      {"pipe reset 4", kIoctlResetPipe, Bytes(four, four + 4), 0, EINVAL, 0},
      {"reply cut to the offered length", kIoctlExchange, Frame(3, ch), 6, 0, 6},
      {"status word fits the offer", kIoctlExchange, Frame(4, ch), 8, 0, 8},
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
  EXPECT_EQ(again.Exchange(1, Frame(4, again.OpenChannel()), 8).sw(), 0);
}

TEST_F(DaemonTest, RemovalAnswersPendingSetsEventsClosesAndRefusesUntilInsertion) {
  const std::string name = "Global\\TARNOUSB-4242";
  sm::platform::NamedEvent event;
  ASSERT_EQ(event.Open(deviceDir_->path(), name), 0);
  Client a(socket()), b(socket());
  const std::uint16_t ch = a.OpenChannel();
  a.Send(1, kIoctlRegister, Bytes(name.begin(), name.end()), 0);
  Reply r;
  ASSERT_TRUE(a.Read(r));
  ASSERT_EQ(r.error, 0u);
  server_->WithholdNext();
  a.Send(2, kIoctlExchange, Frame(4, ch), 8);
  EXPECT_EQ(a.Exchange(3, Frame(4, ch), 8).error, 0u);  // request 2 has been read and is pending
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
  EXPECT_EQ(c.Exchange(1, Frame(4, ch), 8).sw(), Sw(0x68, 0x81));  // channels ended with the power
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
  b.Send(3, kIoctlExchange, Frame(4, ch), 8);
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
    const std::string reply = ControlLine(deviceDir_->path() / "trnusb-0.control", k.line);
    EXPECT_EQ(reply.rfind(k.prefix, 0), 0u) << k.line << " -> " << reply;
  }
  Client c(socket());
  EXPECT_EQ(c.Exchange(1, Frame(0, 0, {0}), 6).error, static_cast<std::uint32_t>(EIO));  // from "fail 1"
  EXPECT_EQ(ControlLine(deviceDir_->path() / "trnusb-0.control", "remove"), "ok removed\n");
  EXPECT_FALSE(Client(socket()).connected());
  EXPECT_EQ(ControlLine(deviceDir_->path() / "trnusb-0.control", "insert"), "ok inserted\n");
  EXPECT_TRUE(Client(socket()).connected());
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
    Client c(devices.path() / "trnusb-0");
    const std::uint16_t channel = c.OpenChannel();
    const Bytes pin = PaddedString(kPin);
    if (c.Exchange(1, Frame(12, channel, {static_cast<std::uint16_t>(pin.size() / 2)}, pin), 2048).sw() != 0) return;
    // Two writes in flight; word i of the application area gets value i + 1.
    // After the kill a send may fail; the reads below then end the loop.
    auto send = [&](std::uint16_t i) {
      const std::uint16_t v = static_cast<std::uint16_t>(i + 1);
      c.TrySend(i, kIoctlExchange, Frame(8, channel, {1, static_cast<std::uint16_t>(0x50A8 + i)},
                                      Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}), 4);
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

}  // namespace
}  // namespace sm::softtoken::testing
