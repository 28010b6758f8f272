#pragma once
// Hash rates over sliding windows from readings of a monotonic attempt counter.

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

namespace kel_quarn_miner::monitor {

class CounterHistory {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // Keeps readings for `span` (the longest window asked for) and one chart
  // point per `step` for `chart_span`.
  CounterHistory(std::chrono::seconds span, std::chrono::seconds step, std::chrono::seconds chart_span);

  // Readings must come in time order; a counter that goes backwards counts as
  // no progress.
  void record(time_point now, std::uint64_t count);
  // Counts per second over the last `window`, or over the readings there are
  // when the history is shorter; 0 with fewer than two readings.
  double rate(std::chrono::seconds window) const;
  // When the counter last moved (the first reading counts as a move).
  time_point last_progress() const { return last_progress_; }
  // Counts per second per chart step, oldest first.
  const std::deque<double>& chart() const { return chart_; }

 private:
  struct Reading {
    time_point at;
    std::uint64_t count;
  };
  std::chrono::seconds span_;
  std::chrono::seconds step_;
  std::size_t chart_points_;
  std::deque<Reading> readings_;
  std::deque<double> chart_;
  time_point chart_mark_{};
  std::uint64_t chart_mark_count_ = 0;
  bool started_ = false;
  time_point last_progress_{};
};

}  // namespace kel_quarn_miner::monitor
