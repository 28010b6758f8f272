// Tile layouts from opened row lists, and tile numbers from first row and column.
#include "tile_layout.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>

namespace zk_pow::verify {
namespace {

using reference::Tiling;

// Returns count consecutive values starting at first, so run(32, 16) is 32..47, the row or column
// list of a contiguous tile.
std::vector<std::uint64_t> run(std::uint64_t first, std::uint64_t count) {
  std::vector<std::uint64_t> out(count);
  std::iota(out.begin(), out.end(), first);
  return out;
}

// Builds the 64 columns of a fragment tile as pairs x, x+1 repeated every 8 columns. For example,
// fragment_cols(258) is 258, 259, 266, 267, ... 506, 507, which spans 256 columns.
std::vector<std::uint64_t> fragment_cols(std::uint64_t x) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t j = 0; j < 32; ++j) {
    out.push_back(x + 8 * j);
    out.push_back(x + 8 * j + 1);
  }
  return out;
}

// One tile_layout input, with the tiling and the h by w sizes it should yield; h and w are read
// only when tiling is set.
struct LayoutCase {
  const char* name;
  std::vector<std::uint64_t> rows;
  std::vector<std::uint64_t> cols;
  std::optional<Tiling> tiling;  // empty: refused
  std::uint64_t h = 0;
  std::uint64_t w = 0;
};

class TileLayoutOf : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(TileLayoutOf, RowLists) {
  const LayoutCase& c = GetParam();
  // Every case uses the same fixed sizes. When success does not match the expectation, the error's
  // joined text is printed to show why the lists were refused.
  const auto layout = tile_layout(c.rows, c.cols, 4096, 4096, 1024, 32);
  ASSERT_EQ(layout.ok(), c.tiling.has_value()) << (layout.ok() ? "" : layout.error().joined());
  if (!c.tiling) return;
  EXPECT_EQ(layout->shape.tiling, *c.tiling);
  EXPECT_EQ(layout->shape.h, c.h);
  EXPECT_EQ(layout->shape.w, c.w);
  // The patterns must hold exactly h rows and w columns, so the shape and the patterns agree.
  EXPECT_EQ(layout->rows_pattern.element_count(), c.h);
  EXPECT_EQ(layout->cols_pattern.element_count(), c.w);
}

// Accepted are runs, and rows 32 and 40 with paired columns. Refused are fragment rows with run
// columns or the reverse, a gap, a stride of 2, and a 512-row run.
INSTANTIATE_TEST_SUITE_P(
    Lists, TileLayoutOf,
    ::testing::Values(LayoutCase{"Contiguous16x16", run(32, 16), run(48, 16), Tiling::Contiguous, 16, 16},
                      LayoutCase{"Contiguous2x64", run(2, 2), run(64, 64), Tiling::Contiguous, 2, 64},
                      LayoutCase{"Contiguous128x128", run(0, 128), run(128, 128), Tiling::Contiguous, 128, 128},
                      LayoutCase{"Fragment", {32, 40}, fragment_cols(258), Tiling::Fragment, 2, 64},
                      LayoutCase{"FragmentRowsWithRunColumns", {32, 40}, run(0, 64), std::nullopt},
                      LayoutCase{"RunRowsWithFragmentColumns", run(0, 2), fragment_cols(0), std::nullopt},
                      LayoutCase{"GapInRows", {0, 1, 3}, run(0, 16), std::nullopt},
                      LayoutCase{"StridedRows", {0, 2, 4, 6}, run(0, 16), std::nullopt},
                      LayoutCase{"TooManyRowsForAPattern", run(0, 512), run(0, 16), std::nullopt}),
    [](const auto& info) { return info.param.name; });

struct NumberCase {
  const char* name;
  reference::Shape shape;
  std::uint64_t row;
  std::uint64_t col;
  std::optional<std::uint64_t> tile;
};

class TileNumberOf : public ::testing::TestWithParam<NumberCase> {};

TEST_P(TileNumberOf, FirstRowAndColumn) {
  const NumberCase& c = GetParam();
  const auto tile = tile_number(c.shape, c.row, c.col);
  ASSERT_EQ(tile.ok(), c.tile.has_value());
  if (c.tile) {
    EXPECT_EQ(*tile, *c.tile);
  }
}

// 128 columns in 16-wide tiles give 8 tiles per tile row. So row 32, column 48 is tile 2*8+3 = 19,
// and row 48, column 112 is tile 3*8+7 = 31.
constexpr reference::Shape kContiguous{64, 128, 256, 32, 16, 16, Tiling::Contiguous};
// 48 rows: 3 slabs of 16 (24 tile rows). The ragged shape: 40 rows hold 2 whole
// slabs and 576 columns 2 whole blocks of 256, so the remainders hold no tile.
constexpr reference::Shape kFragment{48, 512, 256, 32, 2, 64, Tiling::Fragment};
constexpr reference::Shape kFragmentRagged{40, 576, 256, 32, 2, 64, Tiling::Fragment};

// In kFragment a slab pairs row r with row r+8, and each 256-column block holds 4 column pairs, 8
// tiles per tile row. Row 32, column 258 is slab 2 row 0 (tile row 16), then block 1, pair 1,
// giving 16*8+4+1 = 133. Row 8 is the second row of a pair, column 3 is odd, and column 8 belongs
// to the tile starting at column 0.
INSTANTIATE_TEST_SUITE_P(
    Positions, TileNumberOf,
    ::testing::Values(NumberCase{"ContiguousFirst", kContiguous, 0, 0, 0},
                      NumberCase{"ContiguousMiddle", kContiguous, 32, 48, 2 * 8 + 3},
                      NumberCase{"ContiguousLast", kContiguous, 48, 112, 31},
                      NumberCase{"ContiguousMisalignedRow", kContiguous, 1, 0, std::nullopt},
                      NumberCase{"ContiguousMisalignedCol", kContiguous, 0, 8, std::nullopt},
                      NumberCase{"ContiguousRowPastEnd", kContiguous, 64, 0, std::nullopt},
                      NumberCase{"FragmentRow32Col258", kFragment, 32, 258, (2 * 8 + 0) * 8 + 4 + 1},
                      NumberCase{"FragmentRow7Col6", kFragment, 7, 6, 7 * 8 + 3},
                      NumberCase{"FragmentUpperHalfRow", kFragment, 8, 0, std::nullopt},
                      NumberCase{"FragmentOddCol", kFragment, 0, 3, std::nullopt},
                      NumberCase{"FragmentColPastPairs", kFragment, 0, 8, std::nullopt},
                      NumberCase{"FragmentRowPastSlabs", kFragmentRagged, 32, 0, std::nullopt},
                      NumberCase{"FragmentColPastBlocks", kFragmentRagged, 0, 512, std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zk_pow::verify
