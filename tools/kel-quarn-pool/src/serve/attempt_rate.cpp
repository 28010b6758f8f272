#include "kel_quarn_pool/serve/attempt_rate.hpp"

#include <algorithm>

namespace kel_quarn_pool::serve {

double AttemptRate::current() const {
  if (from_hashrate_ && from_shares_) return *from_shares_ > 2 * *from_hashrate_ ? *from_shares_ : *from_hashrate_;
  if (from_hashrate_) return *from_hashrate_;
  if (from_shares_) return *from_shares_;
  return initial_;
}

const char* AttemptRate::source() const { return from_hashrate_ || from_shares_ ? "measured" : "assumed"; }

void AttemptRate::hashrate_reported(double attempts_per_second) {
  if (attempts_per_second > 0) from_hashrate_ = attempts_per_second;
}

void AttemptRate::job_ended(std::uint64_t shares, double seconds, double shares_per_attempt, double assumed) {
  if (!(seconds > 0) || !(shares_per_attempt > 0)) return;
  pooled_shares_ += static_cast<double>(shares);
  pooled_due_ += shares_per_attempt * assumed * seconds;
  pooled_exposure_ += shares_per_attempt * seconds;
  if (pooled_shares_ < kEnoughShares && pooled_due_ < kEnoughShares) return;
  if (pooled_shares_ > 0) {
    from_shares_ = pooled_shares_ / pooled_exposure_;
  } else {
    from_shares_.reset();  // nothing mined for this login lately: its reports are all there is
  }
  pooled_shares_ = pooled_due_ = pooled_exposure_ = 0;
}

bool AttemptRate::too_many_shares(std::uint64_t shares, double seconds, double shares_per_attempt, double assumed) {
  // A miner at the assumed rate gets there by chance about once in a hundred
  // thousand jobs.
  return shares >= 12 && static_cast<double>(shares) > 4 * shares_per_attempt * assumed * std::max(seconds, 1.0);
}

}  // namespace kel_quarn_pool::serve
