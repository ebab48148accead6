// The device service: the token behind the Unix socket trnusb-0.
//
// Threads and locks:
//   * One acceptor thread per listening socket (device and control).
//   * One thread per device connection. It reads requests through a buffer
//     and runs each on itself: token commands under tokenMu_, one at a time
//     across all connections, so no request is handed to another thread.
//     Without a link model it also sends the reply itself.
//   * With a link model, a reply is due some time after its request arrived
//     (see LinkModel). The connection's thread puts it on the connection's
//     reply queue and goes on reading; a writer thread of the connection,
//     started with the first queued reply, sends the queue's head when it
//     is due. No lock but the connection's is held while waiting, and that
//     one only inside the condition wait.
//   * tokenMu_ guards token_; present_ changes only under it (and is atomic
//     so that the acceptor can read it without the lock). linkMu_ guards the
//     link model and the time the link's bytes are busy until.
//   * Connection::mu guards the connection's pending tags, its reply queue,
//     its removed flag and every write to its socket, so that each request
//     is answered exactly once and in order: by its own threads or, on
//     removal, with ENODEV.
//   * connMu_ guards the connection list, regMu_ the removal-event names,
//     controlMu_ serialises removal, insertion and shutdown.
//   * One thread per control connection, so that a client that connects and
//     says nothing holds up nobody; controlConnMu_ guards their list.
//   * With a TCP listener (ListenTcp), one thread for it that accepts its
//     connections and runs all their handshakes (devsvc/tcp_bridge.h) at
//     once, each with a deadline and at most kMaxPendingHandshakes of them
//     (tcp_listener.cpp); a connection that proves the secret is then handed
//     to a thread of its own, as a control connection or a device
//     connection like one from the Unix socket.
//   * Every accept loop survives running out of descriptors (AcceptGuard),
//     and what a client can make repeat is logged through a LogLimit.
// Fault controls (fail, withhold, reverse) are atomics taken by the next
// request that sees them (faults.h).
//
// Who may connect: the service's own user, root, and on the device socket
// the members of the device directory's group (see peer.h); anyone else's
// connection is closed at once. The control socket is the owner's alone
// (0600). On the TCP listener, which binds 127.0.0.1 only, the secret in
// the owner's 0600 file takes the place of the credentials: a connection
// that does not begin with it is closed unanswered.
//
// Channels belong to the user that opened them and end with their users
// (channels.cpp). A channel is the user's whose connection opened it (the
// peer's uid; a TCP connection is the service's own user's, see
// ListenTcp). Only connections of that user may use it: to any other it is
// answered exactly as a channel that is not open. A connection of the
// owner becomes a user of a channel by opening it or by running a frame on
// it (an adopted channel: the library's import hands a channel's number to
// another connection, also in another process). When the last connection
// that used a channel ends, the token closes the channel, so its login
// cannot outlive the clients that made it. One user holds at most half of
// the channel table, and frames naming channels a user does not have are
// limited by a GuessBudget per user: past it the connection is closed.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/faults.h"
#include "daemon/guess_budget.h"
#include "daemon/log.h"
#include "daemon/bridge_secret.h"
#include "devsvc/device_directory.h"
#include "devsvc/wire_format.h"
#include "token/token.h"

namespace sm::devsvc {
class RequestReader;
}

namespace sm::softtoken {

// Request codes and the length limit of the device protocol.
using devsvc::kIoctlExchange;
using devsvc::kIoctlRegister;
using devsvc::kIoctlResetChannel;
using devsvc::kIoctlResetPipe;
using devsvc::kIoctlUnregister;
inline constexpr std::uint32_t kMaxMessageLength = devsvc::kMaxLength;
// The channels one user may hold at once: half of the token's table, so
// that no one user can keep the others from opening any.
inline constexpr std::size_t kMaxChannelsPerUser = kMaxChannels / 2;

// A link between host and token. Each request's reply is sent when both
//   * `latencyUs` have passed since its request arrived, and
//   * the link has carried the request's and the reply's frame bytes at
//     `bytesPerSecond`, after the bytes of every reply due before it;
// that is due = max(arrival + latency, previous due) + bytes / rate. The
// latencies of requests in flight overlap; the bytes share one link. Zero
// values cost nothing.
struct LinkModel {
  std::uint32_t latencyUs = 0;
  std::uint64_t bytesPerSecond = 0;
};
inline constexpr LinkModel kLinkUsbFull{1000, 1'000'000};    // 12 Mbit/s bulk, 1 ms frames
inline constexpr LinkModel kLinkUsbHigh{125, 40'000'000};    // 480 Mbit/s bulk, 125 us microframes

class Server {
 public:
  Server(std::filesystem::path deviceDir, std::unique_ptr<Token> token);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds trnusb-0 and the control socket in the device directory and
  // starts serving. On failure returns false and a message naming the path.
  // Each socket gets its mode before it appears under its name (see
  // Listen), so no link put in its place is ever followed.
  bool Start(std::string& error);
  // Closes every socket and joins every thread; removes the secret file.
  void Stop();

  // Call before Start: Start then also listens on 127.0.0.1:`port` (0: a
  // port the system chooses), makes a fresh secret and writes it with the
  // port to `secretFile` (WriteBridgeFile). Connections there serve as
  // device or control connections once their handshake is right. The peer
  // of a TCP connection has no credentials; the secret stands for them: it
  // is in the service's user's 0600 file, so a device connection that
  // proved it belongs to the service's own user (TcpUser).
  void ListenTcp(std::uint16_t port, std::filesystem::path secretFile);
  // The TCP listener's port once started, else 0.
  std::uint16_t tcpPort() const { return tcpPort_; }
  // How long a TCP connection has to finish its handshake, and how many may
  // be under way at once (a new one beyond them ends the oldest).
  static constexpr std::chrono::milliseconds kHandshakeDeadline{2000};
  static constexpr std::size_t kMaxPendingHandshakes = 64;

  // Pulls the token: sets every registered removal event and forgets them,
  // answers every pending request with ENODEV, closes every connection and
  // refuses new ones. Returns when all connections are closed.
  void Remove();
  // Inserts the token again (a fresh power-up). False with a message when
  // the device socket cannot be bound.
  bool Insert(std::string& error);
  // The fault controls (FaultControls has what each does).
  void FailNext(unsigned n) { faults_.FailNext(n); }
  void WithholdNext() { faults_.WithholdNext(); }
  void ReverseNextPair() { faults_.ReverseNextPair(); }
  void SetLink(LinkModel link);
  std::string StatusText();
  // Replies queued for their link time on all connections (each one's
  // request has been executed and is pending), and a wait until there are at
  // least n of them.
  std::size_t RepliesWaiting();
  void AwaitRepliesWaiting(std::size_t n);

  bool present() const { return present_.load(); }
  std::filesystem::path devicePath() const { return deviceDir_ / devsvc::DeviceSocketName(); }
  std::filesystem::path controlPath() const { return deviceDir_ / devsvc::ControlSocketName(); }

 private:
  struct Connection;
  struct ControlConnection;
  struct Listener {
    int fd = -1;
    std::thread thread;
  };

  bool Listen(const std::filesystem::path& path, Listener& l, bool control, std::string& error);
  void StopListener(Listener& l, const std::filesystem::path& path);
  // The uid of the peer of the accepted socket `fd` when it may use the
  // device socket (members of the device directory's group too) or the
  // control socket; nothing when it may not.
  std::optional<uid_t> Admit(int fd, bool control);
  // The user of every device connection from the TCP listener.
  uid_t TcpUser() const { return owner_; }
  bool StartTcp(std::string& error);
  void AcceptLoop(int fd);
  // Accepts control connections on the control socket, each served on a
  // thread of its own (StartControlConnection).
  void ControlLoop(int fd);
  // Serves the connected socket `fd` as a control connection on a thread of
  // its own, after joining those that are done.
  void StartControlConnection(int fd);
  void ServeControl(ControlConnection& cc);
  // Accepts the TCP listener's connections and runs their handshakes.
  void TcpLoop(int fd);
  // Takes a connection whose handshake ended in `state`: serves it, or
  // logs why not and closes it.
  void FinishHandshake(const BridgeHandshake& h, BridgeHandshake::State state);
  // Starts serving the connected socket `fd` as a device connection of user
  // `uid`; false (fd untouched) when the token is out or the service is
  // stopping.
  bool AddConnection(int fd, bool tcp, uid_t uid);
  // Runs a request frame of connection `c` on the token, limited to what
  // its user may do with the channel table (UserAccess); tokenMu_ held.
  Response RunFrame(const Connection& c, std::span<const std::uint8_t> input, Bytes storage);
  // Records that connection `c` has used the channel the frame just ran on
  // (or opened), or forgets a channel the frame closed; tokenMu_ held.
  void NoteChannelUse(const Connection& c, std::uint16_t channel);
  // The frame of connection `c` named `channel`, which its user does not
  // have: whether the user's budget lets it be answered. False means the
  // connection is to be closed without an answer; tokenMu_ held.
  bool AllowGuess(const Connection& c, std::uint16_t channel);
  // A channel of `owner` closed: frames that still name it (from another
  // process of the user, which adopted it) do not count as guesses.
  void NoteClosed(uid_t owner, std::uint16_t channel);
  // Connection `c` ends: it uses no channel any more, and each channel it
  // was the last user of is closed on the token.
  void ReleaseChannelsOf(const Connection& c);
  // The token's open channels are all gone (removal); tokenMu_ held.
  void ForgetChannels();
  using Clock = std::chrono::steady_clock;
  void Serve(std::shared_ptr<Connection> c);
  // Runs one request: asks the fault controls, runs it unless they say
  // otherwise, and delivers its reply (or holds it back, or withholds it).
  void Handle(Connection& c, std::uint32_t tag, std::uint32_t code, std::uint32_t outLength,
              std::span<const std::uint8_t> input, Clock::time_point arrival);
  // Group commit of non-volatile writes: a write runs on the token under
  // its lock, which is kept, and its reply waits (StageNvWrite); the
  // connection's thread takes the next request into the group while one
  // has arrived, or arrives soon from a client that keeps two writes in
  // flight (NextOfGroupArrives); FinishNvGroup commits them all at once,
  // releases the lock and sends their replies. Any other request finishes
  // the group before it runs.
  void StageNvWrite(Connection& c, std::uint32_t tag, std::uint32_t outLength, std::span<const std::uint8_t> input,
                    Clock::time_point arrival);
  bool NextOfGroupArrives(Connection& c, devsvc::RequestReader& reader);
  void FinishNvGroup(Connection& c);
  // Serves an exchange's frame, tokenMu_ held and the token present: runs
  // it (RunFrame) and gives its error, its reply's frame and due time, and
  // whether the reply waits for a group commit. A frame for a channel the
  // user does not have, past the user's guess budget, cuts the connection
  // off (Connection::cutOff) and gets no reply.
  std::uint32_t ServeFrame(Connection& c, std::uint32_t tag, std::uint32_t outLength,
                           std::span<const std::uint8_t> input, Clock::time_point arrival, Bytes storage, Bytes& output,
                           std::optional<Clock::time_point>& due, bool& awaitsCommit);
  // Runs the request on the token or the service (the token present):
  // returns its error, 0 when it succeeded, and sets its reply's frame and
  // due time.
  std::uint32_t Execute(Connection& c, std::uint32_t tag, std::uint32_t code, std::uint32_t outLength,
                        std::span<const std::uint8_t> input, Clock::time_point arrival, Bytes& output,
                        std::optional<Clock::time_point>& due);
  // When the reply to an exchange of these frame sizes, arrived then, is due.
  std::optional<Clock::time_point> LinkDue(Clock::time_point arrival, std::size_t bytes);
  // Sends the reply now or queues it for the writer (when it has a due time
  // or replies are queued ahead of it).
  void Deliver(Connection& c, std::uint32_t tag, std::uint32_t error, Bytes output,
               std::optional<Clock::time_point> due);
  void WriteLoop(Connection& c);
  // Sends one reply if its tag is still pending; c.mu must be held.
  void SendLocked(Connection& c, std::uint32_t tag, std::uint32_t error, std::span<const std::uint8_t> output);

  const std::filesystem::path deviceDir_;
  const uid_t owner_;                // the service's user
  std::optional<gid_t> deviceGroup_;  // the device directory's group; set by Start, then read-only
  std::mutex controlMu_;

  std::mutex tokenMu_;
  std::unique_ptr<Token> token_;
  std::atomic<bool> present_{false};
  // Each open channel's user and the connections that have used it;
  // guarded by tokenMu_. Holds exactly the token's open channels: an entry
  // is made when a channel opens and dropped when it closes (close request,
  // last user gone, power-off).
  struct OpenChannel {
    uid_t owner;
    std::set<const Connection*> users;
  };
  std::map<std::uint16_t, OpenChannel> channels_;
  // What is kept of each user that has had a channel or named one it does
  // not have; guarded by tokenMu_. One entry per uid the service admits, so
  // the group's members bound it.
  struct UserChannels {
    GuessBudget guesses;
    // The numbers of the user's channels that closed last.
    std::array<std::uint16_t, kMaxChannels> closed{};
    std::size_t nextClosed = 0;
  };
  std::map<uid_t, UserChannels> users_;
  class UserAccess;

  std::mutex linkMu_;
  LinkModel link_;                 // guarded by linkMu_
  Clock::time_point linkBusyUntil_;  // guarded by linkMu_
  std::atomic<bool> linkOn_{false};
  std::mutex waitingMu_;
  std::condition_variable waitingCv_;
  std::size_t waiting_ = 0;  // guarded by waitingMu_

  std::mutex connMu_;
  std::vector<std::shared_ptr<Connection>> connections_;

  std::mutex regMu_;
  std::multiset<std::string> registrations_;

  std::mutex controlConnMu_;
  std::vector<std::unique_ptr<ControlConnection>> controlConnections_;  // guarded by controlConnMu_

  Listener device_, control_, tcp_;
  // Set before Start, then read-only.
  bool tcpWanted_ = false;
  std::uint16_t tcpPort_ = 0;
  std::filesystem::path secretFile_;
  bool secretFileWritten_ = false;
  BridgeSecret secret_{};
  LogLimit handshakeLog_;   // the TCP listener's refusals
  LogLimit admissionLog_;   // the Unix sockets' refusals
  std::atomic<bool> stopping_{false};

  FaultControls faults_;
  std::atomic<std::uint64_t> requests_{0};
};

}  // namespace sm::softtoken
