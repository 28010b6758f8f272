// Where the XOR epilogues of the CUTLASS slice products write: the words of
// the 128x128 path, and the slot rule that keeps a checkpoint beyond the 16th
// inside its tile.

#include <quarn_cuda/kcheckpoint/gemm_xor_tiles.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <vector>

namespace zk_pow::native_test {
namespace {

using quarn_cuda::kcheckpoint::write_slot;
using quarn_cuda::kcheckpoint::xor128_tiles;

// The block's two tile XORs written as the visitor does, into a buffer of
// `tiles` fingerprints.
std::vector<std::uint32_t> write_block(unsigned x, unsigned y, int m, int n, int tiles_n, int tiles,
                                       const std::vector<std::uint32_t>& before, std::uint32_t checkpoint,
                                       std::uint32_t upper, std::uint32_t lower) {
  std::vector<std::uint32_t> words = before;
  words.resize(16 * tiles, 0);
  const auto t = xor128_tiles(x, y, m, n, tiles_n);
  if (t.has_upper) write_slot(words.data() + 16 * t.upper, checkpoint, upper);
  if (t.has_lower) write_slot(words.data() + 16 * t.lower, checkpoint, lower);
  return words;
}

TEST(GemmXorTiles, OneBlockWritesSlotsOfItsTwoTiles) {
  // m = 256, n = 128, tiles_n = 1, checkpoint 3: words 3 and 19 only.
  const auto words = write_block(0, 0, 256, 128, 1, 2, {}, 3, 0x1111u, 0x2222u);
  std::vector<std::uint32_t> expected(32, 0);
  expected[3] = 0x1111u;
  expected[19] = 0x2222u;
  EXPECT_EQ(words, expected);
}

TEST(GemmXorTiles, CheckpointsBeyondSixteenFoldIntoTheirSlot) {
  std::vector<std::uint32_t> words = write_block(0, 0, 256, 128, 1, 2, {}, 3, 0x1111u, 0x2222u);
  words = write_block(0, 0, 256, 128, 1, 2, words, 19, 0x30u, 0x40u);
  std::vector<std::uint32_t> expected(32, 0);
  expected[3] = std::rotl(0x1111u, 13) ^ 0x30u;
  expected[19] = std::rotl(0x2222u, 13) ^ 0x40u;
  EXPECT_EQ(words, expected);
}

TEST(GemmXorTiles, BlocksOfTheGridAndTilesOutsideTheProduct) {
  // m = 512, n = 256: block (1, 1) holds tiles 2*1*2 + 1 = 5 and 7.
  const auto t = xor128_tiles(1, 1, 512, 256, 2);
  EXPECT_EQ(t.upper, 5u);
  EXPECT_EQ(t.lower, 7u);
  EXPECT_TRUE(t.has_upper && t.has_lower);
  // m = 384: the second block's lower tile would lie below the product.
  const auto partial = xor128_tiles(1, 0, 384, 128, 1);
  EXPECT_TRUE(partial.has_upper);
  EXPECT_FALSE(partial.has_lower);
  // n = 192 with tiles_n = 1: the second block column has no tile.
  EXPECT_FALSE(xor128_tiles(0, 1, 256, 192, 1).has_upper);
}

}  // namespace
}  // namespace zk_pow::native_test
