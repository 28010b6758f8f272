/*
 * Tests the engine's statistics: the text form of hash rates, the lines StatsReporter builds from
 * per-device attempt counters and accepted-share counters, and how run_stats stops on the shutdown
 * flag under virtual time. StatsFixture supplies two device counters, 3 user and 1 devfee accepted
 * shares, and a cost of 1e9 per attempt.
 */
#include "kel_quarn_miner/engine/stats.hpp"

#include "support/clocks.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace kel_quarn_miner::engine {
namespace {

using namespace std::chrono_literals;

// Below 1e6 the rate stays in H/s, so 999999 prints as "999999.00 H/s". From 1e6 it steps by 1000
// through MH, GH and TH and stops at TH, so 1.5e15 prints "1500.00 TH/s". Values are right-aligned
// to width 7 with two decimals.
TEST(FormatHashrate, ScalesWithoutAKiloStep) {
  const std::pair<double, const char*> table[] = {
      {0.0, "   0.00 H/s"},         {999'999.0, "999999.00 H/s"}, {1e6, "   1.00 MH/s"},
      {12'345'678.0, "  12.35 MH/s"}, {1e9, "   1.00 GH/s"},     {5.5e12, "   5.50 TH/s"},
      {1.5e15, "1500.00 TH/s"},
  };
  for (const auto& [rate, text] : table) EXPECT_EQ(format_hashrate(rate), text) << rate;
}

struct StatsFixture {
  std::vector<std::shared_ptr<std::atomic<std::uint64_t>>> counters{std::make_shared<std::atomic<std::uint64_t>>(0),
                                                                   std::make_shared<std::atomic<std::uint64_t>>(0)};
  std::shared_ptr<SharedHashrate> hashrate = std::make_shared<SharedHashrate>();
  std::shared_ptr<std::atomic<std::uint64_t>> accepted_user = std::make_shared<std::atomic<std::uint64_t>>(3);
  std::shared_ptr<std::atomic<std::uint64_t>> accepted_devfee = std::make_shared<std::atomic<std::uint64_t>>(1);

  StatsInputs inputs(bool detail, bool shares) {
    // The devices {0, 2} appear as gpu0 and gpu2, and the accepted counters 3 and 1 add up to
    // "submitted: 4".
    return StatsInputs{{0, 2},        counters,     std::make_shared<std::atomic<bool>>(false), hashrate,
                       accepted_user, accepted_devfee, 1e9, detail, shares};
  }
};

TEST(StatsReporter, LineFormsFollowTheTwoSwitches) {
  struct Case {
    bool detail, shares;
    const char* line;
  };
  const Case table[] = {
      {true, true, "Mining: total    2.00 GH/s [gpu0=   2.00 GH/s, gpu2=   0.00 H/s] (submitted: 4)"},
      {true, false, "Mining: total    2.00 GH/s [gpu0=   2.00 GH/s, gpu2=   0.00 H/s]"},
      {false, true, "Mining: total    2.00 GH/s (submitted: 4)"},
      {false, false, "Mining: total    2.00 GH/s"},
  };
  for (const auto& c : table) {
    StatsFixture f;
    const Clock::time_point start{};
    StatsReporter reporter(f.inputs(c.detail, c.shares), start);
    f.counters[0]->store(20);  // 20 attempts of 1e9 MACs in 10 s
    // 20 attempts × 1e9 / 10 s = 2e9, printed "2.00 GH/s", while gpu2 stays at 0. The report also
    // stores the total in the shared hashrate.
    EXPECT_EQ(reporter.report(start + 10s), c.line);
    EXPECT_DOUBLE_EQ(f.hashrate->read(), 2e9);
  }
}

TEST(StatsReporter, RatesAreDeltasAndACounterGoingBackCountsAsZero) {
  StatsFixture f;
  const Clock::time_point start{};
  StatsReporter reporter(f.inputs(true, false), start);
  f.counters[0]->store(10);
  f.counters[1]->store(50);
  (void)reporter.report(start + 10s);
  f.counters[0]->store(15);
  f.counters[1]->store(40);
  // gpu0 goes from 10 to 15 in 10 s: 5 × 1e9 / 10 = 500 MH/s. gpu2 goes from 50 to 40, a negative
  // delta shown as 0, so the total is gpu0's alone.
  EXPECT_EQ(reporter.report(start + 20s), "Mining: total  500.00 MH/s [gpu0= 500.00 MH/s, gpu2=   0.00 H/s]");
}

TEST(StatsThread, StopsWithinOneStepOfTheShutdownFlagWithoutALine) {
  kel_test::LogCapture log;
  kel_test::ManualClock clock;
  StatsFixture f;
  auto in = f.inputs(true, true);
  auto shutdown = in.shutdown;
  // Every sleep of run_stats moves the manual clock and then runs this hook. The hook raises the
  // flag at the first sleep ending at or past 25 s. The checks expect two lines and at most 0.2 s
  // of overshoot, so no line follows the flag.
  clock.on_sleep([&] {
    if (clock.elapsed_seconds() >= 25.0) shutdown->store(true);
  });
  run_stats(in, clock);
  EXPECT_EQ(log.matching("Mining: total").size(), 2u);
  EXPECT_LE(clock.elapsed_seconds(), 25.2);
}

}  // namespace
}  // namespace kel_quarn_miner::engine
