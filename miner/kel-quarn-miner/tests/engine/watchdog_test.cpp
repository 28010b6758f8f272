// The GPU watchdog: the window max(60 s, 20 × median attempt), armed after
// the first completed attempt, and the exit with status 70 on a hang.
#include "kel_quarn_miner/engine/watchdog.hpp"

#include "support/clocks.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace kel_quarn_miner::engine {
namespace {

using namespace std::chrono_literals;
using Snapshot = AttemptWatch::Snapshot;

// An AttemptWatch fed with attempts of the given lengths, then one begun at `start`.
std::shared_ptr<AttemptWatch> watch_with(std::initializer_list<Clock::duration> done, Clock::time_point start) {
  auto w = std::make_shared<AttemptWatch>();
  Clock::time_point t{};
  for (auto d : done) {
    w->begin(t);
    w->end(t + d);
    t += d;
  }
  w->begin(start);
  return w;
}

TEST(Watchdog, TheWindowIsTwentyMediansAndAtLeastTheMinimum) {
  const Clock::time_point start{1000s};
  struct Case {
    std::initializer_list<Clock::duration> done;
    Clock::duration running;
    bool hung;
  };
  const Case cases[] = {
      {{}, 1h, false},                      // no attempt completed yet: not armed
      {{1s}, 60s, false},                   // at the 60 s floor
      {{1s}, 61s, true},
      {{1s, 2s, 9s}, 59s, false},           // median 2 s: 40 s < floor
      {{1s, 5s, 4s}, 80s, false},           // median 4 s: window 80 s
      {{1s, 5s, 4s}, 81s, true},
      {{10s, 10s, 10s, 1ms}, 199s, false},  // median 10 s: window 200 s
      {{10s, 10s, 10s, 1ms}, 201s, true},
  };
  for (const auto& c : cases) {
    const auto w = watch_with(c.done, start);
    const auto hang = find_hang(w->snapshot(), start + c.running, 60s);
    EXPECT_EQ(hang.has_value(), c.hung) << std::chrono::duration<double>(c.running).count();
    if (hang) {
      EXPECT_EQ(hang->elapsed, c.running);
    }
  }
  // Nothing running: nothing hung, whatever the time.
  auto idle = watch_with({1s}, start);
  idle->end(start + 1s);
  EXPECT_FALSE(find_hang(idle->snapshot(), start + 1h, 60s));
}

TEST(Watchdog, TheMedianFollowsTheRecentAttempts) {
  AttemptWatch w;
  Clock::time_point t{};
  for (int i = 0; i < 200; ++i) {
    w.begin(t);
    t += i < 100 ? 1s : 3s;
    w.end(t);
  }
  EXPECT_EQ(w.snapshot().median, std::optional<Clock::duration>(3s));
  EXPECT_FALSE(w.snapshot().busy_since);
}

TEST(WatchdogDeathTest, AHungDeviceIsNamedAndEndsTheProcessWithSeventy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        kel_test::ManualClock clock;
        std::atomic<bool> shutdown{false};
        // GPU 3 completed one 100 ms attempt, then stalled; the short window
        // stands for the 60 s floor.
        auto stalled = watch_with({100ms}, Clock::time_point{100ms});
        auto healthy = std::make_shared<AttemptWatch>();
        run_watchdog({{1, healthy}, {3, stalled}}, shutdown, clock, 2s);
        std::exit(0);  // not reached: the watchdog never returns without shutdown
      },
      ::testing::ExitedWithCode(70), "GPU 3 watchdog: attempt still running after 2\\.[0-9]s \\(limit 2\\.0s");
}

TEST(Watchdog, StopsWithTheShutdownFlag) {
  kel_test::ManualClock clock;
  std::atomic<bool> shutdown{false};
  auto stalled = watch_with({100ms}, Clock::time_point{});
  clock.on_sleep([&] { shutdown.store(true); });
  run_watchdog({{0, stalled}}, shutdown, clock, 1h);  // returns
  SUCCEED();
}

}  // namespace
}  // namespace kel_quarn_miner::engine
