#pragma once
// How fast one connection may have its lines handled. A miner sends a share
// every few seconds and a ping every half minute; a peer that sends far more
// (empty lines, malformed ones, requests by the thousand) is made to wait
// for its next line instead of taking the threads that verify everyone's
// shares. While it waits its bytes stay in the socket, so the flood slows
// down at its source.

#include <algorithm>
#include <chrono>

namespace kel_quarn_pool::serve {

class LineBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // `per_second` lines on average, up to `burst` at once.
  LineBudget(double per_second, double burst, Clock::time_point now)
      : per_second_(per_second), burst_(burst), tokens_(burst), at_(now) {}

  // Takes `cost` lines' worth when there is that much; otherwise how long
  // until there is. A cost above the burst is charged as the burst.
  std::chrono::nanoseconds take(Clock::time_point now, double cost = 1) {
    refill(now);
    cost = std::min(cost, burst_);
    if (tokens_ >= cost) {
      tokens_ -= cost;
      return std::chrono::nanoseconds(0);
    }
    return std::chrono::nanoseconds(static_cast<long long>((cost - tokens_) / per_second_ * 1e9) + 1);
  }

 private:
  void refill(Clock::time_point now) {
    if (now <= at_) return;
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - at_).count() * per_second_);
    at_ = now;
  }

  double per_second_;
  double burst_;
  double tokens_;
  Clock::time_point at_;
};

}  // namespace kel_quarn_pool::serve
