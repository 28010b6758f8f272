// The attempt-rate estimate behind measured share targets.
#include "kel_quarn_pool/serve/attempt_rate.hpp"

#include <gtest/gtest.h>

namespace kel_quarn_pool::serve {
namespace {

TEST(AttemptRate, StartsFromTheAssumptionUntilSomethingIsMeasured) {
  AttemptRate rate(5);
  EXPECT_EQ(rate.current(), 5);
  EXPECT_STREQ(rate.source(), "assumed");
  rate.hashrate_reported(0);  // a miner that has not measured itself yet
  EXPECT_EQ(rate.current(), 5);
  rate.hashrate_reported(2);
  EXPECT_EQ(rate.current(), 2);
  EXPECT_STREQ(rate.source(), "measured");
}

TEST(AttemptRate, TheReportWinsUnlessTheSharesShowMoreThanTwiceIt) {
  struct Case {
    double reported;
    std::uint64_t shares;  // in 10 s at 0.1 shares per attempt
    double expected;
  };
  for (const Case& c : {Case{10, 15, 10},   // shares say 15: noise around the report
                        Case{10, 25, 25},   // shares say 25: the report understates
                        Case{10, 5, 10}}) {  // shares say 5: the report stands
    AttemptRate rate(1);
    rate.hashrate_reported(c.reported);
    rate.job_ended(c.shares, 10, 0.1, c.reported);
    EXPECT_DOUBLE_EQ(rate.current(), c.expected) << c.shares;
  }
}

TEST(AttemptRate, JobsArePooledUntilEnoughSharesCameOrWereDue) {
  AttemptRate rate(1);
  rate.job_ended(3, 10, 0.01, 10);  // one share due, three came
  rate.job_ended(3, 10, 0.01, 10);
  EXPECT_EQ(rate.current(), 1);
  rate.job_ended(3, 10, 0.01, 10);  // nine shares in 30 s at 0.01 per attempt
  EXPECT_DOUBLE_EQ(rate.current(), 30);

  AttemptRate idle(1);
  idle.hashrate_reported(4);
  idle.job_ended(50, 10, 0.5, 4);  // 10 attempts/s from the shares, over twice the report
  EXPECT_DOUBLE_EQ(idle.current(), 10);
  for (int i = 0; i < 3; ++i) idle.job_ended(0, 1, 0.25, 10);  // seven and a half due, none came
  EXPECT_DOUBLE_EQ(idle.current(), 10);
  idle.job_ended(0, 1, 0.25, 10);
  EXPECT_DOUBLE_EQ(idle.current(), 4);  // back to the report
}

TEST(AttemptRate, TooManySharesMeansFourTimesTheDueAndAtLeastTwelve) {
  EXPECT_FALSE(AttemptRate::too_many_shares(11, 1, 1, 1));
  EXPECT_TRUE(AttemptRate::too_many_shares(12, 1, 0.5, 1));
  EXPECT_FALSE(AttemptRate::too_many_shares(40, 10, 1, 1));
  EXPECT_TRUE(AttemptRate::too_many_shares(41, 10, 1, 1));
}

}  // namespace
}  // namespace kel_quarn_pool::serve
