// Which rows a hit opens and which chunks those rows are, at the full default
// row length (arithmetic only: no tree is built).
#include "zk_pow/gpu/proof.hpp"

#include <quarn_blake3/merkle.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

namespace zk_pow::gpu::proof {
namespace {

using quarn_blake3::merkle::compute_leaf_indices_from_rows;
using ::testing::ElementsAreArray;

// Returns count consecutive values from first. For example, run(512, 256) is chunks 512..767.
std::vector<std::uint64_t> run(std::uint64_t first, std::uint64_t count) {
  std::vector<std::uint64_t> out(count);
  std::iota(out.begin(), out.end(), first);
  return out;
}

// a is taken by value and extended, so a chain such as concat(std::move(out), ...) grows one
// vector without copying it.
std::vector<std::uint64_t> concat(std::vector<std::uint64_t> a, const std::vector<std::uint64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The default shape is A 2560 x 16384 and B^T 131072 x 16384, with 16x16 tiles or 2x64 fragment
// tiles. The job key is left as default, since only indices are computed here.
HitGeometry default_geometry(bool hopper) {
  HitGeometry g;
  g.m = 2560;
  g.n = 131072;
  g.k = 16384;
  g.noise_rank = 1024;
  g.h = hopper ? 2 : 16;
  g.w = hopper ? 64 : 16;
  g.hopper_2x64 = hopper;
  return g;
}

// A 16x16 tile at row 32, column 4096 opens 16 consecutive rows of A and 16 consecutive rows of
// B^T.
TEST(SelectedIndices, ContiguousTileOpensItsRowsAndColumns) {
  const SelectedRows s = selected_indices(default_geometry(false), 32, 4096);
  EXPECT_THAT(s.a_rows, ElementsAreArray(run(32, 16)));
  EXPECT_THAT(s.bt_rows, ElementsAreArray(run(4096, 16)));
}

// With 2x64 tiling, row 32 opens rows 32 and 40. Column 258 opens the pairs 258+8j and 258+8j+1
// for j in 0..31, which is 64 rows of B^T; for example, j = 1 gives 266 and 267.
TEST(SelectedIndices, FragmentTileOpensRowPairAndColumnPairs) {
  const SelectedRows s = selected_indices(default_geometry(true), 32, 258);
  EXPECT_THAT(s.a_rows, ElementsAreArray({32u, 40u}));
  ASSERT_EQ(s.bt_rows.size(), 64u);
  for (std::uint64_t j = 0; j < 32; ++j) {
    EXPECT_EQ(s.bt_rows[2 * j], 258 + 8 * j);
    EXPECT_EQ(s.bt_rows[2 * j + 1], 258 + 8 * j + 1);
  }
}

struct ChunkCase {
  const char* name;
  bool hopper;
  std::uint64_t first_row;
  std::uint64_t first_col;
  std::vector<std::uint64_t> a_chunks;
  std::vector<std::uint64_t> bt_chunks;
};

class OpenedChunks : public ::testing::TestWithParam<ChunkCase> {};

// A 16384-byte row is 16 chunks of 1024 bytes, so row r covers chunks 16r..16r+15.
TEST_P(OpenedChunks, AtTheDefaultRowLength) {
  const ChunkCase& c = GetParam();
  const SelectedRows s = selected_indices(default_geometry(c.hopper), c.first_row, c.first_col);
  EXPECT_THAT(compute_leaf_indices_from_rows(s.a_rows, 16384), ElementsAreArray(c.a_chunks));
  EXPECT_THAT(compute_leaf_indices_from_rows(s.bt_rows, 16384), ElementsAreArray(c.bt_chunks));
}

// Fragment columns X+8j, X+8j+1 are row pairs of B^T: 32 runs of 32 chunks.
std::vector<std::uint64_t> fragment_bt_chunks(std::uint64_t x) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t j = 0; j < 32; ++j) out = concat(std::move(out), run(16 * (x + 8 * j), 32));
  return out;
}

// For Row32, rows 32..47 are chunks 512..767, and the 16 B^T rows from column 0 are chunks 0..255.
// For HopperCol6, rows 7 and 15 are chunks 112..127 and 240..255.
INSTANTIATE_TEST_SUITE_P(
    HitTiles, OpenedChunks,
    ::testing::Values(ChunkCase{"Row32", false, 32, 0, run(512, 256), run(0, 256)},
                      ChunkCase{"Col100", false, 0, 100 * 16, run(0, 256), run(16 * 1600, 256)},
                      ChunkCase{"LastTile", false, 2544, 131056, run(2544 * 16, 256), run(131056 * 16, 256)},
                      ChunkCase{"HopperRow32", true, 32, 0, concat(run(512, 16), run(640, 16)), fragment_bt_chunks(0)},
                      ChunkCase{"HopperCol6", true, 7, 262, concat(run(112, 16), run(240, 16)),
                                fragment_bt_chunks(262)}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zk_pow::gpu::proof
