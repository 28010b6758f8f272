#pragma once
// The "stats" thread: every 10 s it turns the GPUs' attempt counts into hash
// rates (one multiply-accumulate of the product is one hash), publishes the
// total for the pool I/O threads and logs one line.

#include "kel_quarn_miner/engine/clock.hpp"
#include "kel_quarn_miner/engine/job_slot.hpp"

#include <quarn/error.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kel_quarn_miner::engine {

// "   5.50 TH/s": right-aligned in 7 with two decimals, no kilo step.
std::string format_hashrate(double hashes_per_second);

struct StatsInputs {
  std::vector<std::size_t> ordinals;
  std::vector<std::shared_ptr<std::atomic<std::uint64_t>>> attempt_counters;  // same order
  std::shared_ptr<std::atomic<bool>> shutdown;
  std::shared_ptr<SharedHashrate> hashrate;
  std::shared_ptr<std::atomic<std::uint64_t>> accepted_user;
  std::shared_ptr<std::atomic<std::uint64_t>> accepted_devfee;
  double work_per_attempt = 0.0;
  bool stats_detail = false;
  bool log_shares = false;
};

// The previous counter readings and report instant, kept between reports.
class StatsReporter {
 public:
  StatsReporter(StatsInputs inputs, Clock::time_point start);
  // Reads the counters, publishes the total and returns the line to log.
  std::string report(Clock::time_point now);

 private:
  StatsInputs in_;
  std::vector<std::uint64_t> previous_;
  Clock::time_point last_report_;
};

// The thread body: a report every 10 s until the shutdown flag is seen.
void run_stats(StatsInputs inputs, Clock& clock);

// Starts the detached "stats" thread.
quarn::Result<void> spawn_stats(StatsInputs inputs, Clock& clock);

}  // namespace kel_quarn_miner::engine
