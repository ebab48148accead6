// The fault controls of the device service (control socket: fail,
// withhold, reverse), kept apart from the request path, which asks them
// about each request through one call (Next) before it runs the request.
//
// Each control is an atomic taken by the next request that sees it, so a
// control command never waits for a request and the other way round.
#pragma once

#include <atomic>

namespace sm::softtoken {

class FaultControls {
 public:
  // The next n requests are answered with EIO without reaching the token.
  void FailNext(unsigned n) { failNext_.store(n); }
  // The next request is never answered (until removal or its connection
  // closes); it does not reach the token.
  void WithholdNext() { withholdNext_.fetch_add(1); }
  // Of the next two requests on one connection, the second is answered
  // first. Both run on the token in the order they arrived.
  void ReverseNextPair() { reverseNext_.store(true); }

  // What the controls do to one request.
  struct Decision {
    bool withhold = false;  // leave it pending, unanswered; nothing else applies
    bool fail = false;      // answer EIO without running it
    bool holdBack = false;  // send its reply after the next one on its connection
  };
  // Takes what applies to the next request of a connection; `holding`: the
  // connection holds a reply back already, so no new pair starts there.
  Decision Next(bool holding);

  unsigned failNext() const { return failNext_.load(); }
  unsigned withholdNext() const { return withholdNext_.load(); }
  bool reverseNext() const { return reverseNext_.load(); }

 private:
  static bool TakeOne(std::atomic<unsigned>& counter);

  std::atomic<unsigned> failNext_{0};
  std::atomic<unsigned> withholdNext_{0};
  std::atomic<bool> reverseNext_{false};
};

}  // namespace sm::softtoken
