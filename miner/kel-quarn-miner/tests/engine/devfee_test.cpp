/*
 * Checks the fee schedule helpers: phase_offset_seconds spreads plan positions over a 2400 s
 * period, and window_open says whether a 48 s fee window is open.
 */
#include "kel_quarn_miner/engine/devfee.hpp"

#include <gtest/gtest.h>

namespace kel_quarn_miner::engine::devfee {
namespace {

using namespace std::chrono_literals;

TEST(DevfeeSchedule, OffsetsSpreadTheWindowsOverThePeriod) {
  const std::tuple<std::size_t, std::size_t, std::uint64_t> table[] = {
      {0, 1, 0}, {0, 4, 0}, {1, 4, 600}, {2, 4, 1200}, {3, 4, 1800}, {1, 3, 800}, {2, 7, 685}, {0, 0, 0},
  };
  for (const auto& [position, count, offset] : table) {
    EXPECT_EQ(phase_offset_seconds(position, count), offset) << position << " of " << count;
  }
}

TEST(DevfeeSchedule, WindowCountsWholeSecondsFromTheStart) {
  EXPECT_TRUE(window_open(0s, 0));
  EXPECT_TRUE(window_open(47999ms, 0));
  EXPECT_FALSE(window_open(48s, 0));
  EXPECT_TRUE(window_open(2400s, 0));
  EXPECT_FALSE(window_open(0s, 600));
  // 1800 s plus the 600 s offset reaches the period, so a window opens; 48 s later it has closed.
  EXPECT_TRUE(window_open(1800s, 600));
  EXPECT_FALSE(window_open(1848s, 600));
}

}  // namespace
}  // namespace kel_quarn_miner::engine::devfee
