// ScriptedDevice: a device service whose every answer the test decides.
//
// It listens on the socket `trnusb-<index>` in a device directory and speaks
// the device wire format (devsvc/wire_format.h):
//
//   request: tag, ioControlCode, inLength, outLength (u32 LE each), input
//   reply:   tag, error, outLength (u32 LE each), output
//
// It records every request it reads and answers each from a script: a
// handler the test installs, a queue of replies for exchange frames, failure
// rules for the control codes, and defaults for everything else. A scripted
// reply may break the wire rules on purpose (more output than offered, a tag
// that matches nothing, a connection closed instead of an answer), so the
// library's defences can be tested against it.
//
// Threads. One service thread owns every socket and does all reading and
// writing, so what a test observes follows one order: within a connection
// requests are handled in arrival order, and a request is in the log before
// its reply is written (a client that has seen a reply can read the log at
// once, without waiting). Every public member is thread-safe. Members that
// change sockets (Remove, Insert, ReleaseWithheld) are carried out by the
// service thread and return once done; they may also be called from inside
// a handler.
//
// The TCP form (ScriptedDevice(LoopbackTcp{})) listens on 127.0.0.1 on an
// ephemeral port instead, for a client that cannot reach a Unix socket (the
// Win32 test driver under Wine forwards its requests over loopback TCP). It
// speaks the same messages; a registration's input is then the client's
// event handle, which the device only records, and Remove() first sends
// every connection the removal notice: a reply with tag kRemovalNoticeTag,
// error kErrorNoDevice and no output, answering no request, on which the
// client sets its registered events. Insert() listens on the same port again.
// Given a secret, the TCP form takes a connection only after the handshake
// of devsvc/tcp_bridge.h (the client's hello for the device role, the
// device's challenge, the client's answer proving the secret, then the
// admission reply); a connection that does otherwise is closed and listed
// in Violations().
//
// Sockets never block the service thread: a reply goes out in one sendmsg
// of header and body together, and only when the client's receive buffer is
// full is the rest queued and sent as the client reads.
//
// Waits. WaitFor* block on a condition variable until the condition holds.
// They give up only after a long hang guard (30 s) and then return false, so
// a broken test fails with a message instead of hanging the suite; the
// guard is never part of what a test checks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "devsvc/tcp_bridge.h"
#include "devsvc/wire_format.h"

namespace sm::test {

// I/O control codes of the device.
inline constexpr std::uint32_t kCodeExchange = devsvc::kIoctlExchange;          // input: request frame; output: response frame
inline constexpr std::uint32_t kCodeRegister = devsvc::kIoctlRegister;          // input: removal-event name
inline constexpr std::uint32_t kCodeUnregister = devsvc::kIoctlUnregister;      // input: removal-event name
inline constexpr std::uint32_t kCodeResetChannel = devsvc::kIoctlResetChannel;  // input: u32 0
inline constexpr std::uint32_t kCodeResetPipe = devsvc::kIoctlResetPipe;        // input: u32 pipe 0..3

// errno values the device reports.
inline constexpr std::uint32_t kErrorIo = 5;        // EIO: transfer fault
inline constexpr std::uint32_t kErrorNoDevice = 19; // ENODEV: token gone
inline constexpr std::uint32_t kErrorInvalid = 22;  // EINVAL: malformed request

// The largest inLength or outLength a request may carry; a connection that
// sends more is closed (and the breach is listed in Violations()).
inline constexpr std::uint32_t kMaxLength = devsvc::kMaxLength;

// The tag of the TCP form's removal notice; no request ever carries it.
using devsvc::kRemovalNoticeTag;

// Selects the TCP form of ScriptedDevice, with the secret its clients must
// send first, or none.
struct LoopbackTcp {
  std::optional<std::array<std::uint8_t, devsvc::kSecretSize>> secret{};
};

// Bytes of a response frame: status (u16 LE), length word (u16 LE), data.
// The length word is taken as given, so frames whose length word disagrees
// with their data can be built too.
std::vector<std::uint8_t> Frame(std::uint16_t status, std::uint16_t lengthWord,
                                std::span<const std::uint8_t> data);
std::vector<std::uint8_t> Frame(std::uint16_t status, std::uint16_t lengthWord,
                                std::initializer_list<std::uint8_t> data = {});

// Little-endian u32 as 4 bytes (the input of the reset codes).
std::vector<std::uint8_t> U32(std::uint32_t value);

// One request as read from the wire.
struct Request {
  int connection = 0;          // connection id: 0, 1, 2... in accept order
  std::uint32_t tag = 0;
  std::uint32_t code = 0;
  std::vector<std::uint8_t> input{};
  std::uint32_t outLength = 0; // output bytes the client offered to receive

  // The input as a u32 LE when it is exactly 4 bytes long.
  std::optional<std::uint32_t> InputU32() const;
  // The input bytes as a string (a removal-event name).
  std::string InputString() const { return {input.begin(), input.end()}; }
};

// How a request is answered.
struct Reply {
  enum class When : std::uint8_t {
    kNow,        // written as soon as the request is handled
    kWithhold,   // kept until ReleaseWithheld() (or Remove())
    kAfterNext,  // written right after the next request on the same
                 // connection has been handled (answered or withheld); two
                 // requests in flight thus get their replies in reverse
                 // order. Chains: k, k+1 both kAfterNext, k+2 kNow gives
                 // k+2, k+1, k.
  };

  std::uint32_t error = 0;            // 0 success, else an errno value
  std::vector<std::uint8_t> output{}; // sent as is, whatever was offered
  When when = When::kNow;
  bool closeInstead = false;          // close the connection instead of answering
  std::optional<std::uint32_t> tag{};          // sent instead of the request's tag
  std::optional<std::uint32_t> lengthField{};  // sent instead of output.size()

  static Reply Ok(std::vector<std::uint8_t> output = {}) { return Reply{.output = std::move(output)}; }
  static Reply Error(std::uint32_t error) { return Reply{.error = error}; }
  static Reply Close() { return Reply{.closeInstead = true}; }
};

class ScriptedDevice {
 public:
  // Answers `request` itself (returns a reply) or leaves it to the script
  // (returns nullopt). A function returning Reply converts to this.
  using Handler = std::function<std::optional<Reply>(const Request&)>;

  // Binds and listens on `dir`/trnusb-<deviceIndex> (a stale socket file of
  // that name is replaced) and starts the service thread; a client may
  // connect as soon as the constructor returns. The token starts inserted.
  // Throws std::system_error when the socket cannot be set up.
  explicit ScriptedDevice(std::filesystem::path dir, unsigned deviceIndex = 0);

  // The TCP form: binds and listens on 127.0.0.1 on a port the system
  // chooses (port() names it), otherwise as above.
  explicit ScriptedDevice(LoopbackTcp);

  // Stops the service thread and closes every socket: clients see their
  // connection end. Unanswered requests get no reply. Removes the socket file.
  ~ScriptedDevice();

  ScriptedDevice(const ScriptedDevice&) = delete;
  ScriptedDevice& operator=(const ScriptedDevice&) = delete;

  const std::filesystem::path& directory() const;
  const std::filesystem::path& socketPath() const;
  // The TCP form's port; 0 for the Unix-socket form (whose directory and
  // socketPath are then empty in the TCP form).
  std::uint16_t port() const;

  // --- Script ---------------------------------------------------------------
  //
  // A request is answered by the first of:
  //   1. the handler, when one is set and it returns a reply;
  //   2. for kCodeExchange: the oldest queued reply (taken off the queue),
  //      else the default exchange reply;
  //   3. for the control codes: the first matching failure rule as
  //      Reply::Error(error), else Reply::Ok() (success, no output);
  //   4. any other code: Reply::Error(kErrorInvalid), listed in Violations().
  //
  // A registration (kCodeRegister) takes effect when its reply goes out with
  // error 0, and so does an unregistration; a refused or withheld one does
  // not (yet).

  // Installs (or with nullptr removes) the handler. It runs on the service
  // thread without the device's lock held, so it may call any member. It
  // must not throw, and while it runs no other request is handled.
  void SetHandler(Handler handler);

  // Queues a reply for the next kCodeExchange request the script answers.
  void Push(Reply reply);
  // Replies still queued.
  std::size_t QueuedReplies() const;
  // The reply for kCodeExchange when the queue is empty. Initially
  // Reply::Ok(Frame(0, 0)).
  void SetDefaultExchangeReply(Reply reply);

  // From now on answers `code` with `error`: always, or only when the
  // request's input is the u32 `whenInput` (e.g. pipe 1 of kCodeResetPipe).
  // Rules add up; the first one that matches wins.
  void FailControl(std::uint32_t code, std::uint32_t error,
                   std::optional<std::uint32_t> whenInput = std::nullopt);
  void ClearControlFailures();

  // --- Token ----------------------------------------------------------------

  // Pulls the token out. In this order: sets every registered removal event
  // (the named-event file in the device directory; a name with no file is
  // skipped; the TCP form sends every connection the removal notice instead)
  // and forgets the registrations; answers every request not yet
  // answered, on every connection (withheld, deferred, and any request
  // already received but not yet handled), with error kErrorNoDevice;
  // closes every connection (replies already queued are still delivered
  // first); stops listening and removes the socket file, so connecting
  // fails until Insert(). Does nothing when the token is already out.
  void Remove();
  // Puts the token back: listens again. New connections continue the id
  // sequence. Does nothing when the token is in.
  void Insert();
  bool inserted() const;

  // Sends every withheld reply, oldest first, and returns how many went
  // out. Replies for connections that have closed meanwhile are dropped.
  std::size_t ReleaseWithheld();
  // Replies currently withheld.
  std::size_t WithheldCount() const;

  // --- Observations -----------------------------------------------------------

  // Every request read so far, in the order handled (a copy).
  std::vector<Request> Requests() const;
  std::size_t RequestCount() const;
  // Blocks until at least `count` requests have been recorded. A request is
  // recorded once its reply has been decided: when this returns, a
  // withheld reply for it is already held (ReleaseWithheld will find it).
  bool WaitForRequests(std::size_t count) const;

  // Connections accepted so far (the next connection's id).
  std::size_t ConnectionsAccepted() const;
  bool WaitForConnections(std::size_t count) const;
  // Blocks until the client has closed connection `connection` (its end of
  // the socket reached end of file). Closes done by the device do not count.
  bool WaitForPeerClose(int connection) const;

  // Registrations and unregistrations that took effect, over the device's
  // lifetime (Remove does not reset the counts).
  std::size_t Registrations() const;
  std::size_t Unregistrations() const;
  // Names that Remove() would set now, sorted; a name registered twice and
  // unregistered once is still there once.
  std::vector<std::string> RegisteredEvents() const;

  // Wire rules the client broke, one line each: a length above kMaxLength
  // (the connection is then closed), a tag already in flight on its
  // connection, an unknown code. Empty for a well-behaved client.
  std::vector<std::string> Violations() const;

 private:
  struct Impl;
  void Start();
  std::unique_ptr<Impl> impl_;
};

}  // namespace sm::test
