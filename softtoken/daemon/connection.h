// The service's connection records, shared by the files of Server: a
// device connection with its pending requests and reply queue, and a
// control connection (from the control socket or the TCP listener).
#pragma once

#include <string.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "daemon/server.h"

namespace sm::softtoken {

// Response frames may carry keys, memory contents or plaintext: each is
// cleared once it is sent, before its storage is reused or released.
// explicit_bzero is the C library's vectorised memset that the compiler
// may not drop; OPENSSL_cleanse stores a word at a time, several times
// the cost on a 2 KiB frame.
inline void Wipe(Bytes& frame) {
  if (!frame.empty()) explicit_bzero(frame.data(), frame.size());
}

struct Server::Connection {
  Connection(int f, bool t, uid_t u) : fd(f), tcp(t), uid(u) {}
  const int fd;  // closed only by Serve, when the thread is done with it
  // From the TCP listener: registrations carry event handles, and a removal
  // sends the removal notice first.
  const bool tcp;
  const uid_t uid;  // the user whose channels it may use
  std::thread thread;
  std::mutex mu;
  std::vector<std::uint32_t> pending;  // guarded by mu
  bool removed = false;                // guarded by mu
  std::atomic<bool> finished{false};

  // Replies waiting for their link time, in the order they are sent.
  struct Queued {
    std::uint32_t tag, error;
    Bytes output;
    Clock::time_point due;
  };
  std::deque<Queued> queue;       // guarded by mu
  std::vector<Bytes> sent;        // guarded by mu: frames the writer is done with, to reuse
  bool readerDone = false;        // guarded by mu
  std::condition_variable wake;   // queue, readerDone or removed changed
  std::thread writer;             // started and joined by the connection's thread

  // Touched only by the connection's own thread: storage for the next
  // response frame, the reverse-pair state, and whether its user's guess
  // budget is spent (the connection ends, its last frame unanswered).
  Bytes storage;
  bool cutOff = false;
  struct Held {
    std::uint32_t tag, error;
    Bytes output;
    std::optional<Clock::time_point> due;
  };
  std::optional<Held> held;

  // Group commit (requests.cpp): the non-volatile writes run on the token
  // and waiting for their one commit, in the order they arrived, with the
  // token's lock kept from the first of them to the commit; how long the
  // last commit took, and whether the client was seen keeping a second
  // write in flight.
  struct Grouped {
    std::uint32_t tag, error;
    Bytes output;
    std::optional<Clock::time_point> due;
    bool awaitsCommit;
  };
  std::vector<Grouped> grouped;
  std::unique_lock<std::mutex> groupLock;
  Clock::duration lastCommit{};
  bool pipelined = false;
};

struct Server::ControlConnection {
  explicit ControlConnection(int f) : fd(f) {}
  const int fd;  // closed by whoever joins the thread, so shutdown never meets a reused number
  std::thread thread;
  std::atomic<bool> finished{false};
};

}  // namespace sm::softtoken
