// The request path of a device connection: reading its requests, running
// each (the fault controls asked once, in Handle), and sending the reply.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "base/byte_order.h"
#include "base/command_table.h"
#include "daemon/connection.h"
#include "daemon/log.h"
#include "devsvc/request_reader.h"
#include "devsvc/socket_writer.h"
#include "devsvc/wire_format.h"

namespace sm::softtoken {
namespace {

bool NameIsUsable(std::string_view name) {
  return !name.empty() && name.size() <= 200 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

void Server::Serve(std::shared_ptr<Connection> c) {
  devsvc::RequestReader reader(c->fd);
  for (;;) {
    devsvc::RequestHeader header;
    std::span<const std::uint8_t> body;
    const auto r = reader.Next(header, body);
    if (r == devsvc::RequestReader::Result::kTooLong) {
      Log(LogLevel::kWarning, "connection {}: request longer than {} bytes, closing it", c->fd, kMaxMessageLength);
      break;
    }
    if (r == devsvc::RequestReader::Result::kEnd) break;
    const Clock::time_point arrival = linkOn_.load(std::memory_order_relaxed) ? Clock::now() : Clock::time_point();
    {
      std::lock_guard<std::mutex> lock(c->mu);
      c->pending.push_back(header.tag);
    }
    Handle(*c, header.tag, header.ioControlCode, header.outLength, body, arrival);
    if (c->cutOff) break;
    if (!c->grouped.empty() && !NextOfGroupArrives(*c, reader)) {
      const std::size_t writes = c->grouped.size();
      FinishNvGroup(*c);
      // A client that keeps two writes in flight has sent its next one by
      // the time a commit is over; one that waits for each reply has not.
      c->pipelined = writes > 1 || reader.Arrived() == devsvc::RequestReader::Result::kMessage;
    }
  }
  FinishNvGroup(*c);
  // Before the peer sees its connection end, so that a client that has seen
  // the end knows the channels are gone.
  ReleaseChannelsOf(*c);
  {
    std::lock_guard<std::mutex> lock(c->mu);
    c->readerDone = true;
  }
  c->wake.notify_all();
  // The writer sends what is queued (at its due time, or at once after a
  // removal or on shutdown) and ends.
  if (c->writer.joinable()) c->writer.join();
  {
    std::lock_guard<std::mutex> lock(c->mu);
    c->pending.clear();
    ::shutdown(c->fd, SHUT_RDWR);
  }
  Log(LogLevel::kDebug, "connection {} closed", c->fd);
  close(c->fd);
  c->finished.store(true);
}

void Server::Handle(Connection& c, std::uint32_t tag, std::uint32_t code, std::uint32_t outLength,
                    std::span<const std::uint8_t> input, Clock::time_point arrival) {
  requests_.fetch_add(1, std::memory_order_relaxed);
  const FaultControls::Decision fault = faults_.Next(c.held.has_value());
  if (!fault.withhold && !fault.fail && !fault.holdBack && !c.held && code == kIoctlExchange &&
      Token::IsNvWrite(input)) {
    StageNvWrite(c, tag, outLength, input, arrival);
    return;
  }
  // What this request sees, and its reply, come after the group's commit.
  FinishNvGroup(c);
  if (fault.withhold) {
    Log(LogLevel::kInfo, "withholding the reply to request {} (code {:#x})", tag, code);
    return;  // stays pending
  }
  std::uint32_t error = 0;
  Bytes output;
  std::optional<Clock::time_point> due;
  if (fault.fail) {
    error = EIO;
  } else if (!present_.load()) {
    error = ENODEV;
  } else {
    error = Execute(c, tag, code, outLength, input, arrival, output, due);
    if (c.cutOff) return;  // stays pending, unanswered, until the connection ends
  }
  if (fault.holdBack) {
    c.held = Connection::Held{tag, error, std::move(output), due};
    return;
  }
  Deliver(c, tag, error, std::move(output), due);
  if (c.held) {
    Connection::Held h = std::move(*c.held);
    c.held.reset();
    Deliver(c, h.tag, h.error, std::move(h.output), h.due);
  }
}

std::uint32_t Server::Execute(Connection& c, std::uint32_t tag, std::uint32_t code, std::uint32_t outLength,
                              std::span<const std::uint8_t> input, Clock::time_point arrival, Bytes& output,
                              std::optional<Clock::time_point>& due) {
  std::uint32_t error = 0;
  switch (code) {
    case kIoctlExchange: {
      if (c.storage.capacity() == 0 && c.writer.joinable()) {
        std::lock_guard<std::mutex> lock(c.mu);
        if (!c.sent.empty()) {
          c.storage = std::move(c.sent.back());
          c.sent.pop_back();
        }
      }
      std::lock_guard<std::mutex> lock(tokenMu_);
      if (!present_.load()) {
        error = ENODEV;
        break;
      }
      bool awaitsCommit = false;
      error = ServeFrame(c, tag, outLength, input, arrival, std::move(c.storage), output, due, awaitsCommit);
      break;
    }
    case kIoctlRegister:
    case kIoctlUnregister: {
      if (c.tcp) {
        // The client's own handle of its event: the client keeps the
        // registration and sets the event on the removal notice.
        if (input.size() != 4) error = EINVAL;
        break;
      }
      const std::string name(reinterpret_cast<const char*>(input.data()), input.size());
      if (!NameIsUsable(name)) {
        error = EINVAL;
        break;
      }
      std::lock_guard<std::mutex> lock(regMu_);
      if (code == kIoctlRegister) {
        registrations_.insert(name);
      } else if (auto it = registrations_.find(name); it != registrations_.end()) {
        registrations_.erase(it);
      }
      Log(LogLevel::kDebug, "removal event {} {}", Printable(name),
          code == kIoctlRegister ? "registered" : "unregistered");
      break;
    }
    case kIoctlResetChannel:
      if (input.size() != 4 || LoadU32(input.data()) != 0) error = EINVAL;
      break;
    case kIoctlResetPipe:
      if (input.size() != 4 || LoadU32(input.data()) > 3) error = EINVAL;
      break;
    default:
      Log(LogLevel::kWarning, "request {}: unknown control code {:#x}", tag, code);
      error = EINVAL;
      break;
  }
  return error;
}

std::uint32_t Server::ServeFrame(Connection& c, std::uint32_t tag, std::uint32_t outLength,
                                 std::span<const std::uint8_t> input, Clock::time_point arrival, Bytes storage,
                                 Bytes& output, std::optional<Clock::time_point>& due, bool& awaitsCommit) {
  Response resp = RunFrame(c, input, std::move(storage));
  // Only a frame of 4 bytes or more gets as far as its channel, so the
  // channel word is there.
  if (resp.unknownChannel && !AllowGuess(c, LoadU16(input.data() + 2))) {
    Wipe(resp.frame);
    c.storage = std::move(resp.frame);
    c.cutOff = true;
    return 0;
  }
  if (resp.malformed) {
    Log(LogLevel::kWarning, "request {}: frame of {} bytes too short for its command", tag, input.size());
    return EINVAL;
  }
  if (resp.frame.size() >= 2 && (resp.frame[0] == 0x65 && resp.frame[1] == 0x81)) {
    Log(LogLevel::kError, "state store refused a change: {}", token_->lastStoreError());
  }
  for (const std::string& notice : token_->TakeNotices()) Log(LogLevel::kError, "state store: {}", notice);
  NoteChannelUse(c, resp.channel);
  // The reply carries at most what the request offered, as a driver
  // copying into a buffer of that size would.
  if (resp.frame.size() > outLength) {
    explicit_bzero(resp.frame.data() + outLength, resp.frame.size() - outLength);
    resp.frame.resize(outLength);
  }
  awaitsCommit = resp.awaitsCommit;
  output = std::move(resp.frame);
  // The frame's command and lengths, never its bytes. The malformed frames
  // above have their own line; this one has at least the command word.
  if (LogEnabled(LogLevel::kDebug)) {
    Log(LogLevel::kDebug, "connection {}: request {}: {} on channel {}, {} bytes in, {} bytes out, status {:#06x}",
        c.fd, tag, command::CommandName(LoadU16(input.data())), resp.channel, input.size(), output.size(),
        output.size() >= 2 ? LoadU16(output.data()) : 0);
  }
  if (linkOn_.load(std::memory_order_relaxed)) due = LinkDue(arrival, input.size() + output.size());
  return 0;
}

// ---------------------------------------------------------------------------
// Group commit of non-volatile writes
//
// Each write is acknowledged only after its commit, and a commit is durable
// (synchronous=FULL, then the checkpoint): it costs the disk a few
// synchronous writes whatever it holds. A client that keeps two writes in
// flight has its second one queued while the first commits, so two writes
// can share one commit: the token runs the first into a staged image,
// keeps its lock, runs the second the same way and commits both, then both
// are answered. Nothing else runs on the token in between, so the group is
// the same as its writes one after the other, and none is answered before
// its bytes are in the store.

namespace {

// Writes taken into one commit at most. A client keeping two in flight
// (as the library's bulk transfers do) is waited for up to the second;
// more join only when already arrived.
constexpr std::size_t kNvPipelineDepth = 2;
constexpr std::size_t kMaxNvGroup = 16;

}  // namespace

void Server::StageNvWrite(Connection& c, std::uint32_t tag, std::uint32_t outLength,
                          std::span<const std::uint8_t> input, Clock::time_point arrival) {
  if (!c.groupLock.owns_lock()) {
    c.groupLock = std::unique_lock<std::mutex>(tokenMu_);
    token_->HoldNvWrites();
  }
  Connection::Grouped g{tag, 0, Bytes(), std::nullopt, false};
  if (!present_.load()) {
    g.error = ENODEV;
  } else {
    g.error = ServeFrame(c, tag, outLength, input, arrival, std::move(c.storage), g.output, g.due, g.awaitsCommit);
    if (c.cutOff) return;  // stays pending, unanswered, until the connection ends
  }
  c.grouped.push_back(std::move(g));
}

bool Server::NextOfGroupArrives(Connection& c, devsvc::RequestReader& reader) {
  using Result = devsvc::RequestReader::Result;
  if (c.grouped.size() >= kMaxNvGroup) return false;
  Result r = reader.Arrived();
  if (r != Result::kNotYet) return r == Result::kMessage;
  if (!c.pipelined || c.grouped.size() >= kNvPipelineDepth) return false;
  // The client sends its next write when it has read a reply: after a
  // round trip, short against a commit. An eighth of the last commit is
  // what the wait may cost when none comes.
  const Clock::time_point deadline = Clock::now() + c.lastCommit / 8;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{c.fd, POLLIN, 0};
    const timespec ts{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
    const int n = ppoll(&p, 1, &ts, nullptr);
    if (n < 0 && errno != EINTR) return false;
    if (n == 0) return false;
    r = reader.Arrived();
    if (r != Result::kNotYet) return r == Result::kMessage;
  }
}

void Server::FinishNvGroup(Connection& c) {
  if (!c.groupLock.owns_lock()) return;
  const Clock::time_point start = Clock::now();
  const bool committed = token_->CommitNvWrites();
  c.lastCommit = Clock::now() - start;
  if (!committed) Log(LogLevel::kError, "state store refused a change: {}", token_->lastStoreError());
  c.groupLock.unlock();
  for (Connection::Grouped& g : c.grouped) {
    if (g.awaitsCommit && !committed) Token::FailHeldWrite(g.output);
    Deliver(c, g.tag, g.error, std::move(g.output), g.due);
  }
  c.grouped.clear();
}

void Server::SendLocked(Connection& c, std::uint32_t tag, std::uint32_t error, std::span<const std::uint8_t> output) {
  auto it = std::find(c.pending.begin(), c.pending.end(), tag);
  if (it == c.pending.end()) return;  // already answered (removal)
  c.pending.erase(it);
  if (c.removed) {
    error = ENODEV;
    output = {};
  }
  devsvc::ReplyHeader::Bytes header =
      devsvc::Encode(devsvc::ReplyHeader{tag, error, static_cast<std::uint32_t>(output.size())});
  iovec iov[2] = {{header.data(), header.size()}, {const_cast<std::uint8_t*>(output.data()), output.size()}};
  // After a removal a client that stops reading must not hold us up. A
  // failed send means the peer is gone; its thread sees the end of input.
  devsvc::SendAll(c.fd, iov, output.empty() ? 1 : 2, c.removed ? MSG_DONTWAIT : 0);
}

}  // namespace sm::softtoken
