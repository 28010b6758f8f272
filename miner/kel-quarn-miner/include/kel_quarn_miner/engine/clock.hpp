#pragma once
// Every wait and every reading of "now" in the engine goes through a Clock, so
// that tests can run the engine's 5 s, 10 s and 15 s timers in milliseconds.

#include <atomic>
#include <chrono>

namespace kel_quarn_miner::engine {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual void sleep_for(duration d) = 0;
};

// The monotonic clock and real sleeps.
class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(duration d) override;
};

// The process-wide SystemClock.
Clock& system_clock();

// Sleeps `total` in steps of at most `step`, returning early (true) as soon as
// `stop` is seen set. Returns false when the whole time has passed.
bool sleep_unless(Clock& clock, Clock::duration total, Clock::duration step, const std::atomic<bool>& stop);

}  // namespace kel_quarn_miner::engine
