/*
 * Checks MatmulShape::to_mining_configuration, which turns a matrix size, a tile of h rows by w
 * columns, a compute capability and a noise rank into a mining configuration with one periodic
 * pattern for rows and one for columns. A helper fixes m, n, k and the noise rank, so each test
 * varies only the tile, the capability or k. The tests cover the contiguous tile, the different
 * tile layout chosen only at compute capability 9, errors labelled by the side whose pattern
 * failed, and the 32-bit limit on k.
 */
#include "kel_quarn_miner/config/matmul_shape.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kel_quarn_miner::config {
namespace {

using zk_pow::api::PeriodicPattern;

// The minor capability is always 0 here, so only cc_major can change which tile layout is chosen.
MatmulShape shape(std::size_t h, std::size_t w, int cc_major) {
  return MatmulShape{.m = 2560, .n = 131072, .k = 16384, .h = h, .w = w, .cc_major = cc_major, .cc_minor = 0,
                     .noise_rank = 1024};
}

TEST(MatmulShape, ContiguousTile) {
  auto config = shape(16, 16, 8).to_mining_configuration();
  ASSERT_TRUE(config.ok()) << config.error().joined();
  const PeriodicPattern run16{1, 16, 16, 1, 16, 1};
  EXPECT_EQ(config->rows_pattern, run16);
  EXPECT_EQ(config->cols_pattern, run16);
  EXPECT_EQ(config->k, 16384u);
  EXPECT_EQ(config->noise_rank, 1024);
  EXPECT_FALSE(config->aux_pair.has_value());
}

TEST(MatmulShape, HopperFragmentTileOnlyOnComputeCapability9) {
  auto hopper = shape(2, 64, 9).to_mining_configuration();
  ASSERT_TRUE(hopper.ok()) << hopper.error().joined();
  EXPECT_EQ(hopper->rows_pattern, (PeriodicPattern{8, 2, 16, 1, 16, 1}));
  EXPECT_EQ(hopper->cols_pattern, (PeriodicPattern{1, 2, 8, 32, 256, 1}));

  // The same tile size elsewhere is a plain 2 × 64 block.
  auto ampere = shape(2, 64, 8).to_mining_configuration();
  ASSERT_TRUE(ampere.ok());
  // Below capability 9 each side is a single run as long as the tile dimension: 2 for the rows and
  // 64 for the columns.
  EXPECT_EQ(ampere->rows_pattern, (PeriodicPattern{1, 2, 2, 1, 2, 1}));
  EXPECT_EQ(ampere->cols_pattern, (PeriodicPattern{1, 64, 64, 1, 64, 1}));
}

TEST(MatmulShape, PatternErrorsNameTheirSide) {
  auto no_rows = shape(0, 16, 8).to_mining_configuration();
  ASSERT_FALSE(no_rows.ok());
  EXPECT_EQ(no_rows.error().message(), "invalid rows_pattern: Pattern cannot be empty");

  // A 512-wide tile builds a column pattern that fails validation, while the 16-row side passes,
  // so the message names cols_pattern.
  auto wide = shape(16, 512, 8).to_mining_configuration();
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().message(), "invalid cols_pattern: Constructed pattern is not valid");
}

TEST(MatmulShape, RefusesKBeyond32Bits) {
  MatmulShape s = shape(16, 16, 8);
  // 2^32 + 16384 = 4294967296 + 16384 = 4294983680, which is the number the message reports.
  s.k = (std::size_t{1} << 32) + 16384;
  auto config = s.to_mining_configuration();
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().message(), "matrix k 4294983680 does not fit in 32 bits");

  // 0xffffffff is the largest value that fits in 32 bits and is still accepted.
  s.k = 0xffffffffu;
  EXPECT_TRUE(s.to_mining_configuration().ok());
}

}  // namespace
}  // namespace kel_quarn_miner::config
