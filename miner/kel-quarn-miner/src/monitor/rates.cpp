#include "kel_quarn_miner/monitor/rates.hpp"

namespace kel_quarn_miner::monitor {

CounterHistory::CounterHistory(std::chrono::seconds span, std::chrono::seconds step, std::chrono::seconds chart_span)
    : span_(span), step_(step), chart_points_(step.count() > 0 ? static_cast<std::size_t>(chart_span / step) : 0) {}

void CounterHistory::record(time_point now, std::uint64_t count) {
  if (!started_) {
    started_ = true;
    last_progress_ = now;
    chart_mark_ = now;
    chart_mark_count_ = count;
  } else if (count > readings_.back().count) {
    last_progress_ = now;
  }
  // A counter never goes back; treat a smaller reading as the previous one.
  if (!readings_.empty() && count < readings_.back().count) count = readings_.back().count;
  readings_.push_back(Reading{now, count});
  // Keep one reading at or before now − span so that the longest window is whole.
  while (readings_.size() > 2 && readings_[1].at <= now - span_) readings_.pop_front();

  if (chart_points_ > 0 && now - chart_mark_ >= step_) {
    const double seconds = std::chrono::duration<double>(now - chart_mark_).count();
    chart_.push_back(static_cast<double>(count - chart_mark_count_) / seconds);
    if (chart_.size() > chart_points_) chart_.pop_front();
    chart_mark_ = now;
    chart_mark_count_ = count;
  }
}

double CounterHistory::rate(std::chrono::seconds window) const {
  if (readings_.size() < 2) return 0.0;
  const Reading& last = readings_.back();
  const time_point from = last.at - window;
  // The latest reading at or before the window's start, else the oldest kept.
  const Reading* first = &readings_.front();
  for (const Reading& r : readings_) {
    if (r.at > from) break;
    first = &r;
  }
  const double seconds = std::chrono::duration<double>(last.at - first->at).count();
  if (seconds <= 0.0) return 0.0;
  return static_cast<double>(last.count - first->count) / seconds;
}

}  // namespace kel_quarn_miner::monitor
