// How many frames naming a channel it does not have one user may send: a
// token bucket of kBurst frames, refilled by the time that passes at
// kPerSecond frames a second (never by sleeping: a frame over the budget is
// refused at once).
//
// The figures: a client that has the channels it names never spends any of
// it, and one whose channel went away (closed by another process of its
// user, ended with a removal or a restart of the service) gets 68 81 for a
// few frames and gives up; 32 at once and 2 a second after that leave such
// a client its connection. A sweep of the 65535 channel numbers then takes
// (65535 - 32) / 2 s, over nine hours, longer than a working day's login.
#pragma once

#include <chrono>

namespace sm::softtoken {

class GuessBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr unsigned kBurst = 32;
  static constexpr unsigned kPerSecond = 2;
  static constexpr Clock::duration kRefill = std::chrono::milliseconds(1000 / kPerSecond);

  enum class Outcome {
    kTaken,       // within the budget
    kSpent,       // over it
    kFirstSpent,  // over it for the first time since the budget was last full
  };
  Outcome Take(Clock::time_point now);

 private:
  // When the bucket is full again: each frame taken moves it on by kRefill,
  // and a frame is refused while it lies more than the burst ahead of now.
  Clock::time_point full_{};
  bool reported_ = false;
};

}  // namespace sm::softtoken
