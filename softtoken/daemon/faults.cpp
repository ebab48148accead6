/*
 * Lets each request draw its faults from shared atomics without a lock, withholding first.
 */
#include "daemon/faults.h"

namespace sm::softtoken {

bool FaultControls::TakeOne(std::atomic<unsigned>& counter) {
  unsigned v = counter.load();
  // A failed exchange reloads v, so no two requests take the same count.
  while (v > 0 && !counter.compare_exchange_weak(v, v - 1)) {
  }
  return v > 0;
}

FaultControls::Decision FaultControls::Next(bool holding) {
  Decision d;
  if (TakeOne(withholdNext_)) {
    d.withhold = true;
    return d;
  }
  d.holdBack = !holding && reverseNext_.load(std::memory_order_relaxed) && reverseNext_.exchange(false);
  d.fail = TakeOne(failNext_);
  return d;
}

}  // namespace sm::softtoken
