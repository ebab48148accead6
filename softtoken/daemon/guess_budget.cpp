/*
 * Meters frames with one time point: at 500 ms each, 32 at once reach 16 s ahead and the next is
 * refused.
 */
#include "daemon/guess_budget.h"

namespace sm::softtoken {

GuessBudget::Outcome GuessBudget::Take(Clock::time_point now) {
  if (full_ <= now) {
    full_ = now;
    reported_ = false;
  }
  if (full_ + kRefill - now > kBurst * kRefill) {
    if (reported_) return Outcome::kSpent;
    reported_ = true;
    return Outcome::kFirstSpent;
  }
  full_ += kRefill;
  return Outcome::kTaken;
}

}  // namespace sm::softtoken
