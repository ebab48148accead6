// The link model: when a reply is due, the connection's reply queue and
// the writer thread that sends its head when it is due.
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>

#include "daemon/connection.h"

namespace sm::softtoken {

std::optional<Server::Clock::time_point> Server::LinkDue(Clock::time_point arrival, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(linkMu_);
  if (link_.latencyUs == 0 && link_.bytesPerSecond == 0) return std::nullopt;  // switched off meanwhile
  const Clock::time_point start = std::max(arrival + std::chrono::microseconds(link_.latencyUs), linkBusyUntil_);
  Clock::duration transfer{};
  if (link_.bytesPerSecond != 0) {
    transfer = std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(bytes * 1'000'000'000ull / link_.bytesPerSecond));
  }
  linkBusyUntil_ = start + transfer;
  return linkBusyUntil_;
}

void Server::Deliver(Connection& c, std::uint32_t tag, std::uint32_t error, Bytes output,
                     std::optional<Clock::time_point> due) {
  std::unique_lock<std::mutex> lock(c.mu);
  if (!due && c.queue.empty()) {
    SendLocked(c, tag, error, output);
    lock.unlock();
    Wipe(output);
    if (output.capacity() > c.storage.capacity()) c.storage = std::move(output);
    return;
  }
  // Behind the queue, so that replies keep their order; a reply without a
  // link time of its own goes as soon as those ahead of it have gone.
  c.queue.push_back(Connection::Queued{tag, error, std::move(output), due.value_or(Clock::time_point())});
  if (!c.writer.joinable()) c.writer = std::thread(&Server::WriteLoop, this, std::ref(c));
  lock.unlock();
  c.wake.notify_one();
  {
    std::lock_guard<std::mutex> w(waitingMu_);
    ++waiting_;
  }
  waitingCv_.notify_all();
}

std::size_t Server::RepliesWaiting() {
  std::lock_guard<std::mutex> lock(waitingMu_);
  return waiting_;
}

void Server::AwaitRepliesWaiting(std::size_t n) {
  std::unique_lock<std::mutex> lock(waitingMu_);
  waitingCv_.wait(lock, [&] { return waiting_ >= n; });
}

void Server::WriteLoop(Connection& c) {
  // The link model is a simulation of time: wake close to the due time
  // rather than within the default 50 us of timer slack.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::unique_lock<std::mutex> lock(c.mu);
  for (;;) {
    c.wake.wait(lock, [&] { return !c.queue.empty() || c.readerDone; });
    if (c.queue.empty()) return;  // the reader is done and everything is sent
    // Wait for the head's time; a removal or shutdown sends it at once (as
    // ENODEV, or not at all when removal has answered it already).
    const Clock::time_point due = c.queue.front().due;
    c.wake.wait_until(lock, due, [&] { return c.removed || stopping_.load() || Clock::now() >= due; });
    Connection::Queued q = std::move(c.queue.front());
    c.queue.pop_front();
    SendLocked(c, q.tag, q.error, q.output);
    Wipe(q.output);
    {
      std::lock_guard<std::mutex> w(waitingMu_);
      --waiting_;
    }
    if (c.sent.size() < 4 && q.output.capacity() != 0) c.sent.push_back(std::move(q.output));
  }
}

void Server::SetLink(LinkModel link) {
  std::lock_guard<std::mutex> lock(linkMu_);
  link_ = link;
  linkOn_.store(link.latencyUs != 0 || link.bytesPerSecond != 0);
}

}  // namespace sm::softtoken
