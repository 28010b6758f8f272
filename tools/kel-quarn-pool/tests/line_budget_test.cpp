// The pace at which one connection's lines are handled.
#include "kel_quarn_pool/serve/line_budget.hpp"

#include <gtest/gtest.h>

namespace kel_quarn_pool::serve {
namespace {

using namespace std::chrono_literals;

TEST(LineBudget, ABurstPassesThenLinesComeAtTheRate) {
  const LineBudget::Clock::time_point t0{};
  LineBudget budget(10, 3, t0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(budget.take(t0).count(), 0) << i;
  const auto wait = budget.take(t0);
  EXPECT_GT(wait, 99ms);
  EXPECT_LE(wait, 101ms);
  EXPECT_GT(budget.take(t0 + 50ms).count(), 0);
  EXPECT_EQ(budget.take(t0 + 100ms).count(), 0);
  // A long silence refills no more than the burst.
  const auto later = t0 + 1h;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(budget.take(later).count(), 0) << i;
  EXPECT_GT(budget.take(later).count(), 0);
}

TEST(LineBudget, ALongLineCostsMore) {
  const LineBudget::Clock::time_point t0{};
  LineBudget budget(10, 5, t0);
  EXPECT_EQ(budget.take(t0, 4).count(), 0);
  EXPECT_GT(budget.take(t0, 4), 299ms);
  EXPECT_EQ(budget.take(t0 + 300ms, 4).count(), 0);
  EXPECT_EQ(budget.take(t0 + 1h, 1000).count(), 0);  // more than the burst: charged as the burst
  EXPECT_GT(budget.take(t0 + 1h, 1).count(), 0);
}

}  // namespace
}  // namespace kel_quarn_pool::serve
