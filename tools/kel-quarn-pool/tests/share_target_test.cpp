// The share target formula and its inverse.
#include "kel_quarn_pool/target/share_target.hpp"

#include <gtest/gtest.h>

namespace kel_quarn_pool::target {
namespace {

// MinerShape takes m, n, k, rank, h and w in that order, as the checks at the end show: m / h and
// n / w give the tile count, and h * w * k gives one tile's work.
const MinerShape kDefault{};                       // 2560 x 131072, k 16384, rank 1024, 16x16
// 256 tiles of 16 x 16 x 1024, so shares are common enough to push q close to 1.
const MinerShape kDemo{256, 256, 1024, 256, 16, 16};
// The same matrix work as the default shape, cut into twice as many tiles of half the work each:
// 1280 x 2048 tiles of 2 x 64 x 16384.
const MinerShape kHopper{2560, 131072, 16384, 1024, 2, 64};

// share_target followed by expected_shares_per_minute must give back the asked rate. The cases run
// q = R / (60 A) from 1 / 120000 (1 share a minute at 2000 attempts a second) up to 59 / 60 (demo
// shape at 1 attempt a second).
TEST(ShareTarget, GivesTheWantedRateBack) {
  struct Case {
    MinerShape shape;
    double shares_per_minute;
    double attempts_per_second;
  };
  for (const Case& c : {Case{kDefault, 6, 100}, Case{kDefault, 1, 2000}, Case{kHopper, 6, 100}, Case{kDemo, 30, 5},
                        Case{kDemo, 6, 0.5}, Case{kDemo, 59, 1}}) {
    const U256 t = share_target(c.shape, c.shares_per_minute, c.attempts_per_second);
    // The ratio to 1 is tested, not the difference, so every case, whatever its rate, gets the
    // same relative tolerance.
    EXPECT_NEAR(expected_shares_per_minute(c.shape, t, c.attempts_per_second) / c.shares_per_minute, 1.0, 1e-9)
        << c.shape.m << " " << c.shares_per_minute << " " << c.attempts_per_second;
  }
}

// Values worked out apart from the code, to 25 digits:
// T = floor((1 - (1 - q)^(1 / tiles)) * 2^256 / tile_work), q = R / (60 A).
TEST(ShareTarget, MatchesTheFormulaWorkedOutByHand) {
  struct Case {
    MinerShape shape;
    double shares_per_minute;
    double attempts_per_second;
    long double target;
  };
  const Case table[] = {
      {kDemo, 30, 5, 1.817554838900602640937785e+68L},                       // q = 0.1, 256 tiles of 2^18
      {kDefault, 6, 100, 2.107299658092483593594414e+61L},                   // 1310720 tiles of 2^22
      {kHopper, 6, 100, 2.107299658494620207608467e+61L},                    // 2621440 tiles of 2^21
      {MinerShape{256, 512, 1000, 256, 16, 16}, 6, 1, 1.211827899445705909831601e+68L},  // k counts as 768
  };
  for (const Case& c : table) {
    const long double got = share_target(c.shape, c.shares_per_minute, c.attempts_per_second).convert_to<long double>();
    // The U256 result is converted to long double and compared as a ratio, so the hand values only
    // need to be right to about twelve digits.
    EXPECT_NEAR(static_cast<double>(got / c.target), 1.0, 1e-12) << c.shape.m << " " << c.shape.h;
  }
  // T = 2^230 on the demo shape: each tile hits with p = 2^-8, an attempt with
  // 1 - (1 - p)^256, at one attempt per second.
  EXPECT_NEAR(expected_shares_per_minute(kDemo, U256(1) << 230, 1), 37.97041470650782412801671, 1e-9);
}

// With R >= 60 A, q is at least 1, so every attempt must hit; the target saturates at the maximum
// instead of overflowing, even at ten times that rate. The maximum target in turn gives exactly 60
// A shares a minute.
TEST(ShareTarget, EveryAttemptHitsWhenTheRateAsksForIt) {
  EXPECT_EQ(share_target(kDemo, 60, 1), zk_pow::api::kU256Max);
  EXPECT_EQ(share_target(kDemo, 600, 1), zk_pow::api::kU256Max);
  EXPECT_NEAR(expected_shares_per_minute(kDemo, zk_pow::api::kU256Max, 1), 60.0, 1e-9);
}

// When q is small, 1 - (1 - q)^(1/tiles) is close to q / tiles, so the target is nearly
// proportional to 1 / A. Here q goes from 0.001 to 0.0005; the 1e-3 tolerance absorbs what the
// approximation leaves out.
TEST(ShareTarget, ScalesInverselyWithTheAttemptRateWhenSharesAreRare) {
  const U256 slow = share_target(kDefault, 6, 100);
  const U256 fast = share_target(kDefault, 6, 200);
  const long double ratio = slow.convert_to<long double>() / fast.convert_to<long double>();
  EXPECT_NEAR(static_cast<double>(ratio), 2.0, 1e-3);
}

TEST(ShareTarget, AttemptRateFromAHashRateCountsWholeRankBlocks) {
  const MinerShape shape{256, 512, 1000, 256, 16, 16};  // k counts as 768
  // One attempt costs m * n * k_eff multiply-accumulates, with k_eff = 768 (three whole 256-rank
  // blocks of k = 1000). So 256 * 512 * 768 * 3 hashes a second is exactly 3 attempts.
  EXPECT_DOUBLE_EQ(attempts_per_second(shape, 256.0 * 512 * 768 * 3), 3.0);
  EXPECT_EQ(shape.tile_work(), 16u * 16 * 768);
  EXPECT_EQ(shape.tile_count(), 16u * 32);
}

// Refused shapes, in order: m not a multiple of h, n not a multiple of w, k smaller than one rank
// block, and rank 0.
TEST(ShareTarget, ShapesThatDoNotTileAreRefused) {
  EXPECT_TRUE(check_shape(kDefault).ok());
  EXPECT_FALSE(check_shape(MinerShape{250, 256, 1024, 256, 16, 16}).ok());
  EXPECT_FALSE(check_shape(MinerShape{256, 250, 1024, 256, 16, 16}).ok());
  EXPECT_FALSE(check_shape(MinerShape{256, 256, 128, 256, 16, 16}).ok());
  EXPECT_FALSE(check_shape(MinerShape{256, 256, 1024, 0, 16, 16}).ok());
}

}  // namespace
}  // namespace kel_quarn_pool::target
