/*
 * Answers clients over a Unix or loopback TCP socket from one poll loop, Serve, while the test
 * steers and inspects it under a single mutex. Input runs from ReadAvailable through TakeRequest,
 * Decide and Apply to Deliver and Send; bytes the socket refuses wait in the connection's buffer
 * for Flush. Calls that touch only the script or the log lock the mutex directly, while those that
 * change sockets hand a command to the loop through Execute. The loop gives the mutex up only in
 * poll and around the test's handler. Closing takes two steps: Close drops pending work, and
 * FinishClose releases the descriptor once queued output is gone.
 */
#include "support/scripted_device.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "base/byte_order.h"
#include "devsvc/wire_format.h"
#include "devsvc/device_directory.h"
#include "devsvc/named_event.h"

namespace sm::test {
namespace {

using devsvc::ReplyHeader;
using devsvc::RequestHeader;

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr auto kHangGuard = std::chrono::seconds(30);

// Reports whatever errno holds, so a caller that cleans up first must save errno and put it back
// before calling.
[[noreturn]] void Fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A request whose reply is not written yet.
struct Held {
  Request request;
  Reply reply;
};

// One accepted client. An entry with `fd` -1 is finished but stays in the map until Serve starts
// its next pass, so references to it held further up the call chain remain valid.
struct Connection {
  int id = 0;
  int fd = -1;
  std::vector<std::uint8_t> in;         // received, not yet parsed
  std::vector<std::uint8_t> out;        // to be written when the socket takes it
  std::vector<std::uint32_t> inFlight;  // tags read and not yet answered
  std::vector<Held> deferred;           // kAfterNext replies, written last-first
  bool eof = false;                     // the client closed its end
  bool writeFailed = false;             // the client is gone; output is dropped
  bool closing = false;                 // no more input; close once `out` is written
  bool admitted = false;                // the TCP form's handshake is done
  // The TCP form's handshake: the client's hello and the device's nonce,
  // once the challenge is sent.
  bool challenged = false;
  std::array<std::uint8_t, devsvc::kHelloSize> hello{};
  std::array<std::uint8_t, devsvc::kNonceSize> nonce{};
};

}  // namespace

struct ScriptedDevice::Impl {
  struct Command {
    std::function<void()> run;
    bool done = false;
  };
  // Matches on the code alone when `whenInput` is empty, otherwise also on the request's 4-byte
  // input.
  struct FailureRule {
    std::uint32_t code;
    std::uint32_t error;
    std::optional<std::uint32_t> whenInput;
  };

  std::filesystem::path dir;
  std::filesystem::path socketPath;
  bool tcp = false;          // the TCP form: 127.0.0.1:port
  std::optional<std::array<std::uint8_t, devsvc::kSecretSize>> secret;  // its clients' handshake
  std::uint16_t port = 0;    // 0 until the first bind chooses one

  mutable std::mutex mu;
  // Waiters recheck their condition only when notified, so a change to anything a WaitFor*
  // predicate reads must be followed by notify_all.
  mutable std::condition_variable changed;  // log, connections, commands done

  // Sockets and the replies bound to them: changed only by the service
  // thread (the constructor and destructor while it is not running), always
  // with `mu` held.
  int wakeFd = -1;
  int listenFd = -1;
  std::map<int, Connection> connections;
  std::vector<Held> withheld;
  // Scratch space shared by all connections; its bytes are copied into a connection's `in`
  // straight after each recv.
  std::vector<std::uint8_t> readBuffer = std::vector<std::uint8_t>(kReadChunk);

  // Guarded by `mu`.
  std::thread::id serviceThread;
  bool stopping = false;
  bool removed = false;
  // Doubles as the number of connections accepted, because ids start at 0 and are not reused, not
  // even after Remove and Insert.
  int nextId = 0;
  // Points at Command objects on the stacks of threads blocked in Execute; each stays valid until
  // its `done` is seen.
  std::deque<Command*> commands;

  Handler handler;
  std::deque<Reply> queue;
  Reply defaultExchange = Reply::Ok(Frame(0, 0));
  std::vector<FailureRule> failures;

  std::vector<Request> log;
  // The request whose reply is being decided, until it is logged. A
  // handler that pulls the token logs it first, so that no reply ever goes
  // out for a request that is not in the log yet.
  std::optional<Request> deciding;
  std::vector<std::string> violations;
  // A multiset, since the same name may be registered more than once and each unregistration takes
  // back one copy.
  std::multiset<std::string> registered;
  std::size_t registrations = 0;
  std::size_t unregistrations = 0;
  // Kept after the connection's map entry is erased, so a test can still ask about a client that
  // left long ago.
  std::set<int> peerClosed;

  std::thread thread;

  // --- Setup ------------------------------------------------------------------

  void Listen() {
    if (tcp) {
      ListenTcp();
      return;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socketPath.string();
    // The path needs room for its terminating NUL. With Linux's 108-byte sun_path, 107 characters
    // pass and 108 fail here instead of being cut short.
    if (path.size() >= sizeof addr.sun_path) {
      errno = ENAMETOOLONG;
      Fail("socket path " + path);
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) Fail("socket");
    // bind refuses a path that already exists, even when no process listens on it any more.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
      // close may overwrite errno, and Fail builds its exception from it.
      const int err = errno;
      close(fd);
      errno = err;
      Fail("listen on " + path);
    }
    listenFd = fd;
  }

  // Binds 127.0.0.1:port, an ephemeral port the first time; SO_REUSEADDR
  // lets Insert() take the same port again while closed connections linger.
  void ListenTcp() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) Fail("socket");
    const int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t length = sizeof addr;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      const int err = errno;
      close(fd);
      errno = err;
      Fail("listen on 127.0.0.1:" + std::to_string(port));
    }
    // getsockname has replaced the requested port in `addr` with the one bound. Storing it turns
    // the first call's 0 into a fixed number that later calls ask for again.
    port = ntohs(addr.sin_port);
    listenFd = fd;
  }

  // Does nothing when already stopped, so the destructor can call it after a Remove. Only the Unix
  // form has a file to take away.
  void StopListening() {
    if (listenFd < 0) return;
    close(listenFd);
    listenFd = -1;
    if (!tcp) unlink(socketPath.c_str());
  }

  void Wake() const {
    // Adds to the eventfd's counter, which stays readable until Serve reads it; a wake sent before
    // the loop reaches poll is therefore not lost. The result can be ignored: a write refused
    // because the counter is full means that poll will return anyway.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wakeFd, &one, sizeof one);
  }

  // Runs `run` on the service thread with `mu` held and returns when done.
  void Execute(std::function<void()> run) {
    std::unique_lock lock(mu);
    // Queueing here would deadlock: the service thread would wait for a command that only it can
    // run. The handler is called without `mu`, so taking the lock above is fine.
    if (std::this_thread::get_id() == serviceThread) {  // called from a handler
      run();
      return;
    }
    // Lives on this stack frame, which is sound only because the wait below does not return before
    // RunCommands has set `done`.
    Command command{std::move(run)};
    commands.push_back(&command);
    Wake();
    changed.wait(lock, [&] { return command.done; });
  }

  // --- Service loop -------------------------------------------------------------

  void Serve() {
    // Held for the whole loop except in poll and while a handler runs, so the helpers called from
    // here expect `mu` to be locked already.
    std::unique_lock lock(mu);
    serviceThread = std::this_thread::get_id();
    std::vector<pollfd> fds;
    std::vector<int> ids;
    while (!stopping) {
      // The one place where entries leave the map. Close and FinishClose only mark them with `fd`
      // -1, which lets PullToken close connections while iterating over the same map.
      std::erase_if(connections, [](const auto& entry) { return entry.second.fd < 0; });
      fds.clear();
      ids.clear();
      // Slot 0 is the wake descriptor and slot 1 the listener, so the connection `ids[i]` sits at
      // `fds[i + 2]`. With two connections, `ids[1]` belongs to `fds[3]`.
      fds.push_back({wakeFd, POLLIN, 0});
      fds.push_back({listenFd, POLLIN, 0});  // ignored by poll while -1
      for (auto& [id, c] : connections) {
        short events = c.out.empty() ? 0 : POLLOUT;
        // A closing connection is polled only for output. Nobody reads its input any more, and
        // unread bytes would make poll return at once, over and over.
        if (!c.closing) events |= POLLIN;
        fds.push_back({c.fd, events, 0});
        ids.push_back(id);
      }
      lock.unlock();
      const int n = poll(fds.data(), fds.size(), -1);
      lock.lock();
      if (n < 0) continue;  // EINTR

      if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] const ssize_t r = read(wakeFd, &count, sizeof count);
      }
      // Runs before the poll results are used, since a command may close the sockets those results
      // describe; the lookup in the loop below skips such connections.
      RunCommands();
      if (stopping) break;

      for (std::size_t i = 0; i < ids.size(); ++i) {
        const short revents = fds[i + 2].revents;
        if (revents == 0) continue;
        const auto it = connections.find(ids[i]);
        if (it == connections.end() || it->second.fd != fds[i + 2].fd) continue;  // closed meanwhile
        Connection& conn = it->second;
        if (!conn.out.empty()) Flush(conn);
        // Only the remaining output mattered here; the descriptor goes once Flush has emptied the
        // buffer or the write has failed.
        if (conn.closing) {
          FinishClose(conn);
          continue;
        }
        if (revents & (POLLIN | POLLHUP | POLLERR)) {
          ReadAvailable(conn);
          // Runs before end of file is acted on, so requests a client sent just before closing are
          // still logged and answered.
          HandleRequests(lock, ids[i]);
          // Looked up again because a reply, a broken rule or a handler's Remove may have closed
          // it. Those closes are the device's own and must not be entered in `peerClosed`.
          Connection* c = Find(ids[i]);
          if (c != nullptr && c->eof && !c->closing) {
            peerClosed.insert(c->id);
            Close(*c);
            changed.notify_all();
          }
        }
      }
      // The listener may have been closed or replaced since poll, so its descriptor is checked
      // again. If the result is stale, the non-blocking accept simply finds no client.
      if (listenFd >= 0 && (fds[1].revents & POLLIN)) Accept();
    }
  }

  void RunCommands() {
    while (!commands.empty()) {
      Command* command = commands.front();
      commands.pop_front();
      command->run();
      command->done = true;
    }
    // Callers blocked in Execute wake here but can test `done` only once the service thread lets
    // go of `mu`.
    changed.notify_all();
  }

  // Takes every waiting client in one go, numbering them in accept order, until accept4 reports an
  // error other than an interruption.
  void Accept() {
    for (;;) {
      const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;  // EAGAIN, or a client that gave up before being accepted
      }
      if (tcp) {
        // Replies are small messages a client waits for: no coalescing delay.
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      Connection& c = connections[nextId];
      c.id = nextId++;
      c.fd = fd;
      changed.notify_all();
    }
  }

  // An open connection that still takes requests, or nullptr.
  Connection* Find(int id) {
    const auto it = connections.find(id);
    if (it == connections.end() || it->second.fd < 0 || it->second.closing) return nullptr;
    return &it->second;
  }

  // --- Reading --------------------------------------------------------------------

  void ReadAvailable(Connection& c) {
    // Drains the socket until it would block. Bytes received before an end of file stay in `in`,
    // and `eof` is only noted for the caller to act on.
    for (;;) {
      const ssize_t n = recv(c.fd, readBuffer.data(), readBuffer.size(), MSG_DONTWAIT);
      if (n > 0) {
        c.in.insert(c.in.end(), readBuffer.begin(), readBuffer.begin() + n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      c.eof = true;  // end of file, or a reset connection
      return;
    }
  }

  // The TCP form's handshake (devsvc/tcp_bridge.h), as `c.in` fills: the
  // challenge once the hello is in, then the connection is admitted, or
  // closed. False while it is not admitted.
  bool Admit(Connection& c) {
    // The handshake resumes wherever it stopped: too few bytes means returning false with `in`
    // untouched, and the next input calls Admit again. `challenged` keeps a second call from
    // reading the answer as another hello.
    if (!c.challenged) {
      if (c.in.size() < devsvc::kHelloSize) return false;
      std::copy_n(c.in.begin(), devsvc::kHelloSize, c.hello.begin());
      // Removing the hello leaves the client's answer at the front of `in`, where the second half
      // of the handshake expects it.
      c.in.erase(c.in.begin(), c.in.begin() + devsvc::kHelloSize);
      if (devsvc::HelloRole(c.hello.data()) != devsvc::kRoleDevice) {
        violations.push_back("connection " + std::to_string(c.id) + ": the handshake asks for role " +
                             std::to_string(devsvc::HelloRole(c.hello.data())));
        Close(c);
        return false;
      }
      if (getrandom(c.nonce.data(), c.nonce.size(), 0) != static_cast<ssize_t>(c.nonce.size())) {
        violations.push_back("connection " + std::to_string(c.id) + ": no nonce for its challenge (getrandom)");
        Close(c);
        return false;
      }
      std::uint8_t challenge[devsvc::kChallengeSize];
      devsvc::MakeChallenge(secret->data(), c.hello.data(), c.nonce.data(), challenge);
      c.out.insert(c.out.end(), challenge, challenge + sizeof challenge);
      Flush(c);
      c.challenged = true;
    }
    if (c.in.size() < devsvc::kAnswerSize) return false;
    const bool right = devsvc::CheckAnswer(secret->data(), c.hello.data(), c.nonce.data(), c.in.data());
    c.in.erase(c.in.begin(), c.in.begin() + devsvc::kAnswerSize);
    if (!right) {
      violations.push_back("connection " + std::to_string(c.id) + ": the handshake's answer does not prove the secret");
      Close(c);
      return false;
    }
    c.admitted = true;
    // Goes out before any reply to a request. Bytes that arrived behind the answer remain in `in`
    // and are parsed as requests in the same HandleRequests pass.
    Send(c, devsvc::kAdmissionTag, 0, {}, 0);
    return true;
  }

  // Takes the next complete request out of `c.in`. A request with a length
  // above the limit closes the connection.
  std::optional<Request> TakeRequest(Connection& c) {
    if (c.in.size() < RequestHeader::kSize) return std::nullopt;
    const RequestHeader h = devsvc::DecodeRequestHeader(std::span(c.in).first<RequestHeader::kSize>());
    // Checked before the body is waited for, so an excessive length is reported at once rather
    // than leaving the connection waiting for input that may never come.
    if (!h.WithinLimit()) {
      violations.push_back("connection " + std::to_string(c.id) + ": tag " + std::to_string(h.tag) +
                           " has inLength " + std::to_string(h.inLength) + ", outLength " +
                           std::to_string(h.outLength) + " (limit " + std::to_string(kMaxLength) + ")");
      Close(c);
      return std::nullopt;
    }
    // An incomplete request stays in `in` untouched. With the 16-byte header and inLength 4, `end`
    // is 20: 18 buffered bytes yield nothing, and at 20 the input is bytes 16 to 19.
    const std::size_t end = RequestHeader::kSize + h.inLength;
    if (c.in.size() < end) return std::nullopt;
    Request r;
    r.connection = c.id;
    r.tag = h.tag;
    r.code = h.ioControlCode;
    r.outLength = h.outLength;
    r.input.assign(c.in.begin() + RequestHeader::kSize, c.in.begin() + static_cast<std::ptrdiff_t>(end));
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(end));
    if (std::find(c.inFlight.begin(), c.inFlight.end(), r.tag) != c.inFlight.end()) {
      // The breach is only recorded. The request is still handled, and its tag is then listed
      // twice in `inFlight`, one entry per reply owed.
      violations.push_back("connection " + std::to_string(c.id) + ": tag " + std::to_string(r.tag) +
                           " is already in flight");
    }
    c.inFlight.push_back(r.tag);
    return r;
  }

  // Works through the complete requests buffered for one connection. It looks the connection up by
  // id each time round, because handling one request can close it.
  void HandleRequests(std::unique_lock<std::mutex>& lock, int id) {
    for (;;) {
      Connection* c = Find(id);
      if (c == nullptr) return;
      if (secret && !c->admitted && !Admit(*c)) return;
      std::optional<Request> request = TakeRequest(*c);
      if (!request) return;
      deciding = *request;
      Reply reply = Decide(lock, *request);
      // Empty when the handler pulled the token, as PullToken has then logged the request itself;
      // logging here as well would record it twice.
      if (deciding) {
        // The lock is kept from here through Apply, so a test woken by the new entry also finds a
        // withheld reply already stored.
        log.push_back(std::move(*deciding));
        deciding.reset();
        changed.notify_all();
      }
      c = Find(id);  // the handler may have pulled the token
      if (c == nullptr) return;
      Apply(*c, Held{std::move(*request), std::move(reply)});
    }
  }

  Reply Decide(std::unique_lock<std::mutex>& lock, const Request& request) {
    if (handler) {
      // A copy, because SetHandler may replace the original while the lock is released; the
      // running call keeps its own callable alive.
      Handler h = handler;
      lock.unlock();
      std::optional<Reply> reply = h(request);
      lock.lock();
      if (reply) return std::move(*reply);
    }
    switch (request.code) {
      case kCodeExchange: {
        // Returned as a copy, so the default serves any number of exchanges, while a queued reply
        // is used up by one.
        if (queue.empty()) return defaultExchange;
        Reply reply = std::move(queue.front());
        queue.pop_front();
        return reply;
      }
      case kCodeRegister:
      case kCodeUnregister:
      case kCodeResetChannel:
      case kCodeResetPipe:
        for (const FailureRule& rule : failures) {
          // Input that is not exactly 4 bytes long gives an empty InputU32, which never equals a
          // rule's value; only a rule without `whenInput` can match it.
          if (rule.code == request.code && (!rule.whenInput || request.InputU32() == rule.whenInput)) {
            return Reply::Error(rule.error);
          }
        }
        return Reply::Ok();
      default:
        violations.push_back("connection " + std::to_string(request.connection) + ": tag " +
                             std::to_string(request.tag) + " has unknown code " + std::to_string(request.code));
        return Reply::Error(kErrorInvalid);
    }
  }

  // --- Answering --------------------------------------------------------------------

  void Apply(Connection& c, Held held) {
    switch (held.reply.when) {
      case Reply::When::kAfterNext:
        // Returns without touching the earlier deferred replies, so consecutive kAfterNext
        // requests pile up until one with another timing arrives.
        c.deferred.push_back(std::move(held));
        return;
      case Reply::When::kWithhold:
        withheld.push_back(std::move(held));
        // A withheld request still counts as the next one, so the deferred replies go out now
        // although its own reply waits.
        break;
      case Reply::When::kNow:
        Deliver(c, std::move(held));
        break;
    }
    // This request was the "next" one for every deferred reply.
    while (!c.deferred.empty() && !c.closing) {
      // Moved out before delivery, because a reply that closes the connection clears `deferred`
      // underneath this loop. Taking from the back gives last-first order: tags 1 and 2 deferred,
      // then 3 answered now, go out as 3, 2, 1.
      Held next = std::move(c.deferred.back());
      c.deferred.pop_back();
      Deliver(c, std::move(next));
    }
  }

  // Settles one request: its tag leaves `inFlight`, and a successful registration or
  // unregistration takes effect here rather than when the request was read. The request's real tag
  // is used for this even if the script sends a different one.
  void Deliver(Connection& c, Held held) {
    const Request& request = held.request;
    const Reply& reply = held.reply;
    const auto it = std::find(c.inFlight.begin(), c.inFlight.end(), request.tag);
    if (it != c.inFlight.end()) c.inFlight.erase(it);
    if (reply.closeInstead) {
      Close(c);
      return;
    }
    if (reply.error == 0 && request.code == kCodeRegister) {
      registered.insert(request.InputString());
      ++registrations;
    } else if (reply.error == 0 && request.code == kCodeUnregister) {
      const auto name = registered.find(request.InputString());
      // Erasing by iterator removes a single copy; erasing by value would drop every registration
      // of that name. An unregistration for an unknown name removes nothing but is still counted.
      if (name != registered.end()) registered.erase(name);
      ++unregistrations;
    }
    Send(c, reply.tag.value_or(request.tag), reply.error, reply.output,
         reply.lengthField.value_or(static_cast<std::uint32_t>(reply.output.size())));
  }

  // Writes one reply message with a single sendmsg; whatever the socket does
  // not take now is queued behind it.
  void Send(Connection& c, std::uint32_t tag, std::uint32_t error, std::span<const std::uint8_t> output,
            std::uint32_t lengthField) {
    if (c.writeFailed || c.fd < 0) return;
    ReplyHeader::Bytes header = devsvc::Encode(ReplyHeader{tag, error, lengthField});
    std::size_t sent = 0;
    // Once anything is queued, new bytes must queue behind it, or they would land in the middle of
    // an earlier message.
    if (c.out.empty()) {
      iovec iov[2] = {{header.data(), header.size()}, {const_cast<std::uint8_t*>(output.data()), output.size()}};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = output.empty() ? 1 : 2;
      ssize_t n;
      do {
        // MSG_NOSIGNAL turns a vanished client into an EPIPE error; without it, SIGPIPE would by
        // default end the test process.
        n = sendmsg(c.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        c.writeFailed = true;
        return;
      }
      sent = n < 0 ? 0 : static_cast<std::size_t>(n);
    }
    for (std::size_t i = sent; i < header.size(); ++i) c.out.push_back(header[i]);
    // Splits a partial write between header and body. With a 12-byte header and 4 bytes of output,
    // 13 bytes sent leave no header and output from index 1; 5 sent leave 7 header bytes and the
    // whole output.
    const std::size_t bodySent = sent > header.size() ? sent - header.size() : 0;
    c.out.insert(c.out.end(), output.begin() + static_cast<std::ptrdiff_t>(bodySent), output.end());
  }

  // Sends queued output until the buffer is empty or the socket is full. After a hard error the
  // rest is thrown away, since it can no longer reach the client.
  void Flush(Connection& c) {
    while (!c.out.empty() && !c.writeFailed) {
      const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.out.erase(c.out.begin(), c.out.begin() + n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        c.writeFailed = true;
      }
    }
    if (c.writeFailed) c.out.clear();
  }

  // Stops taking requests on `c` and drops its unanswered replies; the
  // socket is closed once the replies already written have gone out.
  void Close(Connection& c) {
    if (c.closing) return;
    c.closing = true;
    c.in.clear();
    c.inFlight.clear();
    c.deferred.clear();
    std::erase_if(withheld, [&](const Held& h) { return h.request.connection == c.id; });
    FinishClose(c);
  }

  // Called by Close and again by Serve after each Flush, so a slow reader still gets the replies
  // queued for it. Setting `fd` to -1 marks the entry for removal.
  void FinishClose(Connection& c) {
    if (c.fd >= 0 && (c.out.empty() || c.writeFailed)) {
      close(c.fd);
      c.fd = -1;
    }
  }

  // --- Token --------------------------------------------------------------------

  void PullToken() {
    if (removed) return;
    if (!tcp) {
      // Reduces repeated registrations to distinct names, so each event is set once.
      std::set<std::string> names(registered.begin(), registered.end());
      for (const std::string& name : names) {
        std::string reason;
        devsvc::SetNamedEvent(dir, name, reason);
      }
    }
    registered.clear();
    // Set only when a handler is running this call. Its request is logged before the error replies
    // below go out, and its tag is already in `inFlight`, so it is answered with the others.
    if (deciding) {
      log.push_back(std::move(*deciding));
      deciding.reset();
    }
    for (auto& [id, c] : connections) {
      if (c.fd < 0 || c.closing) continue;
      // Requests that reached the socket but were not handled yet are
      // pending too.
      ReadAvailable(c);
      while (std::optional<Request> request = TakeRequest(c)) log.push_back(std::move(*request));
      if (c.closing) continue;  // an oversized request closed it
      // The client sets its registered events on the notice, before it
      // sees its requests fail.
      if (tcp) Send(c, kRemovalNoticeTag, kErrorNoDevice, {}, 0);
      // `inFlight` covers withheld and deferred requests too, because a tag leaves it only in
      // Deliver or when the connection closes.
      for (std::uint32_t tag : c.inFlight) Send(c, tag, kErrorNoDevice, {}, 0);
      Close(c);
    }
    withheld.clear();
    StopListening();
    removed = true;
    changed.notify_all();
  }

  std::size_t Release() {
    // Taken out first because delivering a reply can close a connection, and Close edits
    // `withheld`. The lookup inside the loop then skips the rest of that connection's replies.
    std::vector<Held> list = std::move(withheld);
    withheld.clear();
    std::size_t sent = 0;
    for (Held& held : list) {
      Connection* c = Find(held.request.connection);
      if (c == nullptr) continue;
      Deliver(*c, std::move(held));
      ++sent;
    }
    return sent;
  }

  template <typename Pred>
  bool WaitUntil(Pred pred) const {
    // wait_for tests `pred` with `mu` held and returns its final result, so false means that the
    // condition still did not hold when the guard ran out.
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kHangGuard, pred);
  }
};

// --- Free helpers ------------------------------------------------------------------

std::vector<std::uint8_t> Frame(std::uint16_t status, std::uint16_t lengthWord, std::initializer_list<std::uint8_t> data) {
  // The explicit span selects the other overload; passing `data` on as it is would call this
  // function again.
  return Frame(status, lengthWord, std::span<const std::uint8_t>(data.begin(), data.size()));
}

// Both words go out low byte first: Frame(0x0102, 3, {7}) gives 02 01 03 00 07, with the length
// word left at 3 although only one data byte follows.
std::vector<std::uint8_t> Frame(std::uint16_t status, std::uint16_t lengthWord, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> frame = {static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(status >> 8),
                                     static_cast<std::uint8_t>(lengthWord),
                                     static_cast<std::uint8_t>(lengthWord >> 8)};
  frame.insert(frame.end(), data.begin(), data.end());
  return frame;
}

std::vector<std::uint8_t> U32(std::uint32_t value) {
  std::vector<std::uint8_t> bytes(4);
  StoreU32(bytes.data(), value);
  return bytes;
}

std::optional<std::uint32_t> Request::InputU32() const {
  // Shorter or longer input is no u32 at all, rather than one that is padded or cut.
  if (input.size() != 4) return std::nullopt;
  return LoadU32(input.data());
}

// --- ScriptedDevice ----------------------------------------------------------------

ScriptedDevice::ScriptedDevice(std::filesystem::path dir, unsigned deviceIndex) : impl_(std::make_unique<Impl>()) {
  impl_->dir = std::move(dir);
  impl_->socketPath = impl_->dir / devsvc::DeviceSocketName(deviceIndex);
  Start();
}

ScriptedDevice::ScriptedDevice(LoopbackTcp form) : impl_(std::make_unique<Impl>()) {
  impl_->tcp = true;
  impl_->secret = form.secret;
  Start();
}

// Listens where the constructor said and starts serving.
void ScriptedDevice::Start() {
  // Must exist before the thread starts, as Serve polls it and Execute writes to it.
  impl_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->wakeFd < 0) Fail("eventfd");
  try {
    impl_->Listen();
  } catch (...) {
    // An exception leaving the constructor means the destructor will not run, so the descriptor
    // has to be released here.
    close(impl_->wakeFd);
    throw;
  }
  // Started last, once the sockets it uses are in place. It captures the heap-allocated Impl
  // rather than the ScriptedDevice itself.
  impl_->thread = std::thread([impl = impl_.get()] { impl->Serve(); });
}

ScriptedDevice::~ScriptedDevice() {
  {
    std::lock_guard lock(impl_->mu);
    // Set under `mu` and followed by a wake, so a loop sleeping in poll comes round to see it.
    impl_->stopping = true;
    impl_->Wake();
  }
  // The sockets below may be closed only after this, when no other thread uses them. Output still
  // queued for a slow client is dropped.
  impl_->thread.join();
  for (auto& [id, c] : impl_->connections) {
    if (c.fd >= 0) close(c.fd);
  }
  impl_->StopListening();
  close(impl_->wakeFd);
}

// Needs no lock: both paths are set in the constructor before the service thread starts and do not
// change afterwards.
const std::filesystem::path& ScriptedDevice::directory() const { return impl_->dir; }
const std::filesystem::path& ScriptedDevice::socketPath() const { return impl_->socketPath; }
std::uint16_t ScriptedDevice::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tcp ? impl_->port : 0;
}

void ScriptedDevice::SetHandler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  // A handler already running finishes on Decide's copy; the new one applies from the next request
  // decided.
  impl_->handler = std::move(handler);
}

void ScriptedDevice::Push(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(reply));
}

std::size_t ScriptedDevice::QueuedReplies() const {
  std::lock_guard lock(impl_->mu);
  return impl_->queue.size();
}

void ScriptedDevice::SetDefaultExchangeReply(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->defaultExchange = std::move(reply);
}

void ScriptedDevice::FailControl(std::uint32_t code, std::uint32_t error, std::optional<std::uint32_t> whenInput) {
  std::lock_guard lock(impl_->mu);
  impl_->failures.push_back({code, error, whenInput});
}

void ScriptedDevice::ClearControlFailures() {
  std::lock_guard lock(impl_->mu);
  impl_->failures.clear();
}

void ScriptedDevice::Remove() {
  impl_->Execute([this] { impl_->PullToken(); });
}

void ScriptedDevice::Insert() {
  impl_->Execute([this] {
    // Tested on the service thread, in order with other commands, so of two Insert calls made at
    // once only the first listens.
    if (!impl_->removed) return;
    impl_->Listen();
    impl_->removed = false;
  });
}

bool ScriptedDevice::inserted() const {
  std::lock_guard lock(impl_->mu);
  return !impl_->removed;
}

std::size_t ScriptedDevice::ReleaseWithheld() {
  std::size_t sent = 0;
  // Capturing `sent` by reference works because Execute returns only after the command has run.
  impl_->Execute([&] { sent = impl_->Release(); });
  return sent;
}

std::size_t ScriptedDevice::WithheldCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->withheld.size();
}

std::vector<Request> ScriptedDevice::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::size_t ScriptedDevice::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log.size();
}

bool ScriptedDevice::WaitForRequests(std::size_t count) const {
  return impl_->WaitUntil([&] { return impl_->log.size() >= count; });
}

std::size_t ScriptedDevice::ConnectionsAccepted() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<std::size_t>(impl_->nextId);
}

bool ScriptedDevice::WaitForConnections(std::size_t count) const {
  return impl_->WaitUntil([&] { return static_cast<std::size_t>(impl_->nextId) >= count; });
}

bool ScriptedDevice::WaitForPeerClose(int connection) const {
  return impl_->WaitUntil([&] { return impl_->peerClosed.count(connection) != 0; });
}

std::size_t ScriptedDevice::Registrations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->registrations;
}

std::size_t ScriptedDevice::Unregistrations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->unregistrations;
}

std::vector<std::string> ScriptedDevice::RegisteredEvents() const {
  std::lock_guard lock(impl_->mu);
  // The multiset supplies the sorted order and repeats a name once for each registration still in
  // effect.
  return {impl_->registered.begin(), impl_->registered.end()};
}

std::vector<std::string> ScriptedDevice::Violations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->violations;
}

}  // namespace sm::test
