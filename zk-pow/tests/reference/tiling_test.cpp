/*
 * Checks tile geometry through `coverage`, which counts how many tiles touch each element of C.
 * Exact tilings give 1 everywhere. A fragment tiling over a shape that is not a whole multiple of
 * its tiles leaves the rest at 0. Further tests pin tile origins, row and column lists, and every
 * message `check_shape` gives for a refused shape.
 */
#include "zk_pow/reference/shape.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zk_pow::reference {
namespace {

// Fragment shapes fix k = 64, rank 32 and 2x64 tiles; only m and n vary.
Shape fragment_shape(std::uint64_t m, std::uint64_t n) { return {m, n, 64, 32, 2, 64, Tiling::Fragment}; }

// How many tiles cover each element of C.
std::vector<int> coverage(const Shape& shape) {
  std::vector<int> count(shape.m * shape.n, 0);
  for (std::uint64_t t = 0; t < shape.tile_count(); ++t) {
    const auto rows = tile_rows(shape, t);
    const auto cols = tile_cols(shape, t);
    // Every tile must list exactly h rows and w columns.
    EXPECT_EQ(rows.size() * cols.size(), shape.h * shape.w);
    for (const auto r : rows) {
      // `.at` throws if a tile lists an element outside C, so such an error fails the test instead
      // of writing out of bounds.
      for (const auto c : cols) ++count.at(r * shape.n + c);
    }
  }
  return count;
}

TEST(Tiling, FragmentTilesCoverEveryElementOnce) {
  for (const Shape& shape : {fragment_shape(16, 256), fragment_shape(48, 512), fragment_shape(32, 768)}) {
    ASSERT_TRUE(tiling_covers_product(shape));
    // For example, 16x256 gives 8 * 4 = 32 tiles.
    EXPECT_EQ(shape.tile_count(), (shape.m / 2) * (shape.n / 64));
    for (const int c : coverage(shape)) ASSERT_EQ(c, 1) << shape.m << "x" << shape.n;
  }
}

TEST(Tiling, FragmentTilesRoundDownOtherShapes) {
  // 24 rows: one 16-row slab of tiles, rows 16 ... 23 belong to no tile.
  const Shape shape = fragment_shape(24, 320);
  EXPECT_FALSE(tiling_covers_product(shape));
  // For 24x320, the 8 tile rows of 2 rows span rows 0..15 and the 4 tile columns of 64 span
  // columns 0..255. Everything else stays uncovered.
  EXPECT_EQ(shape.tiles_m(), 8u);
  EXPECT_EQ(shape.tiles_n(), 4u);
  const auto count = coverage(shape);
  for (std::uint64_t r = 0; r < shape.m; ++r) {
    for (std::uint64_t c = 0; c < shape.n; ++c) EXPECT_EQ(count[r * shape.n + c], r < 16 && c < 256 ? 1 : 0);
  }
}

TEST(Tiling, FragmentTileGeometry) {
  const Shape shape = fragment_shape(64, 512);  // 8 tiles per row
  // With 8 tiles per row, tile 133 sits at tile row 16 and tile column 5.
  const std::uint64_t tile = 16 * shape.tiles_n() + 5;  // tr = 16, tc = 5
  EXPECT_EQ(tile_origin(shape, tile), (TileOrigin{32, 258}));
  // The tile's two rows are 8 apart.
  EXPECT_EQ(tile_rows(shape, tile), (std::vector<std::uint64_t>{32, 40}));
  const auto cols = tile_cols(shape, tile);
  ASSERT_EQ(cols.size(), 64u);
  EXPECT_EQ(cols[0], 258u);
  EXPECT_EQ(cols[1], 259u);
  EXPECT_EQ(cols[2], 266u);
  // Columns come in adjacent pairs, and each new pair starts 8 columns later. So entry 63 is the
  // second column of pair 31: 258 + 248 + 1 = 507.
  EXPECT_EQ(cols[63], 258u + 8 * 31 + 1);
}

TEST(Tiling, ContiguousTileGeometry) {
  const Shape shape{64, 96, 64, 32, 16, 32, Tiling::Contiguous};
  // 64 / 16 = 4 tile rows and 96 / 32 = 3 tile columns give 12 tiles. Tile 7 is tile row 2 and
  // tile column 1, at (2 * 16, 1 * 32) = (32, 32).
  EXPECT_EQ(shape.tile_count(), 12u);
  EXPECT_EQ(tile_origin(shape, 7), (TileOrigin{32, 32}));
  for (const int c : coverage(shape)) ASSERT_EQ(c, 1);
}

TEST(Tiling, ShapeChecks) {
  struct Case {
    Shape shape;
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {{64, 64, 64, 32, 16, 16, Tiling::Contiguous}, ""},
      {{40, 64, 64, 32, 16, 16, Tiling::Contiguous}, "Condition failed: `m % h == 0` (8 vs 0)"},
      {{64, 72, 64, 32, 16, 16, Tiling::Contiguous}, "Condition failed: `n % w == 0` (8 vs 0)"},
      {{64, 64, 80, 32, 16, 16, Tiling::Contiguous}, "Condition failed: `k % rank == 0` (16 vs 0)"},
      {{64, 64, 96, 48, 16, 16, Tiling::Contiguous}, "noise rank 48 is not a power of two from 32 to 65536"},
      {{64, 64, 64, 16, 16, 16, Tiling::Contiguous}, "noise rank 16 is not a power of two from 32 to 65536"},
      {{64, 64, 64, 32, 0, 16, Tiling::Contiguous},
       "matrix shape has a zero dimension (m=64, n=64, k=64, rank=32, tile=0x16)"},
      {{64, 256, 64, 32, 16, 16, Tiling::Fragment}, "the fragment tiling needs 2x64 tiles, not 16x16"},
  };
  // In each divisibility message, the first number in parentheses is the remainder: 40 % 16 = 8,
  // 72 % 16 = 8, 80 % 32 = 16.
  for (const Case& c : cases) {
    const auto checked = check_shape(c.shape);
    // An empty message marks a shape that must be accepted, so only the first character needs
    // checking.
    if (*c.message == '\0') {
      EXPECT_TRUE(checked.ok());
    } else {
      ASSERT_FALSE(checked.ok()) << c.message;
      EXPECT_EQ(checked.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace zk_pow::reference
