/*
 * Wall-clock Clock implementation plus an interruptible sleep that lets loops wait while still
 * noticing a stop flag.
 */
#include "kel_quarn_miner/engine/clock.hpp"

#include <algorithm>
#include <thread>

namespace kel_quarn_miner::engine {

void SystemClock::sleep_for(duration d) { std::this_thread::sleep_for(d); }

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

// Sleeps in slices no longer than step and checks the flag before each one. For example, a total
// of 250 ms with 100 ms steps sleeps 100, 100 and then 50. It returns true on stop and false at
// the deadline.
bool sleep_unless(Clock& clock, Clock::duration total, Clock::duration step, const std::atomic<bool>& stop) {
  const auto deadline = clock.now() + total;
  while (!stop.load()) {
    const auto now = clock.now();
    if (now >= deadline) return false;
    clock.sleep_for(std::min(step, deadline - now));
  }
  return true;
}

}  // namespace kel_quarn_miner::engine
