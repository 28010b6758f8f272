// The attempt-rate estimate behind measured share targets.
#include "kel_quarn_pool/serve/attempt_rate.hpp"

#include <gtest/gtest.h>

namespace kel_quarn_pool::serve {
namespace {

TEST(AttemptRate, StartsFromTheAssumptionAndTakesTheLargerMeasurement) {
  AttemptRate rate(5);
  EXPECT_EQ(rate.current(), 5);
  EXPECT_STREQ(rate.source(), "assumed");
  rate.hashrate_reported(0);  // a miner that has not measured itself yet
  EXPECT_EQ(rate.current(), 5);
  rate.hashrate_reported(2);
  EXPECT_EQ(rate.current(), 2);
  EXPECT_STREQ(rate.source(), "measured");
  rate.job_ended(40, 10, 0.5, 2);  // 40 shares in 10 s at half a share per attempt: 8 attempts/s
  EXPECT_DOUBLE_EQ(rate.current(), 8);
  rate.hashrate_reported(20);
  EXPECT_DOUBLE_EQ(rate.current(), 20);
}

TEST(AttemptRate, AJobSaysNothingUntilEnoughSharesAreInOrDue) {
  struct Case {
    std::uint64_t shares;
    double seconds, shares_per_attempt, assumed;
    double after;  // current() afterwards, from 1
  };
  for (const Case& c : {Case{7, 10, 0.01, 10, 1},    // few shares, one expected: no evidence
                        Case{8, 10, 0.01, 10, 80},   // enough shares
                        Case{2, 100, 0.01, 10, 2},   // ten expected, two came
                        Case{0, 100, 0.01, 10, 1}}) {  // ten expected, none came: back to what else is known
    AttemptRate rate(1);
    rate.job_ended(c.shares, c.seconds, c.shares_per_attempt, c.assumed);
    EXPECT_DOUBLE_EQ(rate.current(), c.after) << c.shares << " in " << c.seconds;
  }
}

TEST(AttemptRate, TooManySharesMeansFourTimesTheDueAndAtLeastTwelve) {
  EXPECT_FALSE(AttemptRate::too_many_shares(11, 1, 1, 1));
  EXPECT_TRUE(AttemptRate::too_many_shares(12, 1, 0.5, 1));
  EXPECT_FALSE(AttemptRate::too_many_shares(40, 10, 1, 1));
  EXPECT_TRUE(AttemptRate::too_many_shares(41, 10, 1, 1));
}

}  // namespace
}  // namespace kel_quarn_pool::serve
