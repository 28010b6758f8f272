/*
 * Tests CounterHistory, which takes timestamped readings of a cumulative counter. From them it
 * gives the per-second rate over a trailing window, the time of the last increase, and a chart of
 * per-step rates. history() builds one with 900 s, 10 s and 3600 s, and the chart test shows that
 * 360 points are kept.
 */
#include "kel_quarn_miner/monitor/rates.hpp"

#include <gtest/gtest.h>

namespace kel_quarn_miner::monitor {
namespace {

using namespace std::chrono_literals;
using time_point = CounterHistory::time_point;

const time_point t0{std::chrono::hours(100)};

CounterHistory history() { return CounterHistory(900s, 10s, 3600s); }

TEST(CounterHistory, RatesOverEachWindow) {
  CounterHistory h = history();
  // 2 per second for 15 minutes, then 10 per second for the last minute.
  std::uint64_t count = 0;
  for (int s = 0; s <= 900; ++s) {
    h.record(t0 + std::chrono::seconds(s), count);
    // The count recorded at second s covers only the seconds before it, so seconds 840 to 900 rise
    // by 10 each. 10 s and 60 s windows therefore see 10 per second.
    count += s < 840 ? 2 : 10;
  }
  EXPECT_DOUBLE_EQ(h.rate(10s), 10.0);
  EXPECT_DOUBLE_EQ(h.rate(60s), 10.0);
  // (840·2 + 60·10) / 900
  EXPECT_NEAR(h.rate(900s), (840.0 * 2 + 60.0 * 10) / 900.0, 1e-9);
}

TEST(CounterHistory, ShortHistoryUsesWhatItHas) {
  CounterHistory h = history();
  EXPECT_EQ(h.rate(60s), 0.0);
  h.record(t0, 5);
  // One reading spans no time, so the rate stays 0.
  EXPECT_EQ(h.rate(60s), 0.0);
  h.record(t0 + 4s, 25);
  // (25 − 5) / 4 s = 5. A window longer than the history uses the span it has.
  EXPECT_DOUBLE_EQ(h.rate(60s), 5.0);
  EXPECT_DOUBLE_EQ(h.rate(900s), 5.0);
}

TEST(CounterHistory, ProgressAndBackwardsCounter) {
  CounterHistory h = history();
  h.record(t0, 7);
  EXPECT_EQ(h.last_progress(), t0);
  h.record(t0 + 1s, 7);
  h.record(t0 + 2s, 3);  // a counter never goes back: no progress, no negative rate
  EXPECT_EQ(h.last_progress(), t0);
  EXPECT_EQ(h.rate(60s), 0.0);
  h.record(t0 + 3s, 8);
  EXPECT_EQ(h.last_progress(), t0 + 3s);
}

TEST(CounterHistory, ChartKeepsOneHourOfSteps) {
  CounterHistory h = history();
  // 4001 seconds at 3 per second; only the last 360 steps of 10 s, one hour, are kept, and each is
  // 3.
  for (int s = 0; s <= 4000; ++s) h.record(t0 + std::chrono::seconds(s), static_cast<std::uint64_t>(s) * 3);
  ASSERT_EQ(h.chart().size(), 360u);
  for (const double v : h.chart()) EXPECT_DOUBLE_EQ(v, 3.0);
}

}  // namespace
}  // namespace kel_quarn_miner::monitor
