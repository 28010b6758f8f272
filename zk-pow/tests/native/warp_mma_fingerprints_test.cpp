// The warp-MMA K-checkpoint kernels on the emulated device: every variant's
// fingerprints equal the CPU reference's, word for word.

#include "reference_fingerprints.hpp"

#include <quarn_cuda/kcheckpoint/entry_points.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace zk_pow::native_test {
namespace {

using EntryFn = bool (*)(QUARN_KCHECKPOINT_PARAMS);

struct Variant {
  const char* name;
  EntryFn entry;
};

const Variant kAmpere{"ampere", &quarn_native_emu::cutlass_gemm_int8_kcheckpoint_ampere};
const Variant kAda{"ada_v2", &quarn_native_emu::cutlass_gemm_int8_kcheckpoint_ada_v2};
const Variant kHopper{"hopper", &quarn_native_emu::cutlass_gemm_int8_kcheckpoint_hopper};

// Runs the variant on zeroed fingerprints; the buffer carries guard words
// after the last tile, which must stay untouched.
std::vector<std::uint32_t> run(const Variant& v, const Operands& op, const Tile& tile) {
  const reference::Shape s = shape_of(op, tile);
  constexpr std::uint32_t kGuard = 0xA5A5A5A5u;
  std::vector<std::uint32_t> words(16 * s.tile_count() + 64, 0);
  std::fill(words.end() - 64, words.end(), kGuard);
  const bool ok = v.entry(op.a.data(), op.bt.data(), words.data(), static_cast<int>(op.m), static_cast<int>(op.n),
                          static_cast<int>(op.lda), static_cast<int>(op.k_begin), static_cast<int>(op.gemm_k),
                          static_cast<int>(op.rank), static_cast<int>(s.tiles_n()), static_cast<int>(tile.h),
                          static_cast<int>(tile.w), nullptr);
  EXPECT_TRUE(ok);
  for (auto it = words.end() - 64; it != words.end(); ++it) EXPECT_EQ(*it, kGuard) << "write past the last tile";
  words.resize(words.size() - 64);
  return words;
}

struct Case {
  int steps;        // rank / 64
  int checkpoints;  // Q
  std::vector<const Variant*> variants;
  std::vector<Tile> tiles;
};

void PrintTo(const Case& c, std::ostream* os) { *os << "N=" << c.steps << " Q=" << c.checkpoints; }

class Fingerprints : public testing::TestWithParam<Case> {};

// Two blocks of 256 x 128 in each direction; the last 64 rows of A are zero,
// so their tiles fold zero words. Q = 16 fills each slot once, Q = 32 folds
// a second checkpoint into every slot. Ampere and Ada share the kernel body,
// so the cases spread the shapes over the variants rather than repeat them.
TEST_P(Fingerprints, EqualTheReference) {
  const Case& c = GetParam();
  const std::uint64_t rank = 64u * c.steps;
  const Operands op = make_operands(512, 256, rank * c.checkpoints, rank, c.steps * 100 + c.checkpoints, 0, 0, 448);
  const auto expected = reference_fingerprints(op, c.tiles);
  for (const Variant* v : c.variants) {
    for (std::size_t i = 0; i < c.tiles.size(); ++i) {
      if (v == &kHopper && c.tiles[i].h == 16) continue;  // no 16x16 epilogue
      SCOPED_TRACE(std::string(v->name) + " tile " + std::to_string(c.tiles[i].h) + "x" +
                   std::to_string(c.tiles[i].w));
      EXPECT_EQ(run(*v, op, c.tiles[i]), expected[i]);
    }
  }
}

const std::vector<Tile> kAllTiles = {{16, 16}, {64, 64}, {128, 128}};

INSTANTIATE_TEST_SUITE_P(WarpMmaKCheckpoint, Fingerprints,
                         testing::Values(Case{1, 16, {&kAmpere, &kHopper}, kAllTiles},
                                         Case{1, 32, {&kAmpere}, kAllTiles},
                                         Case{2, 16, {&kAda}, kAllTiles},
                                         Case{2, 32, {&kHopper}, {{128, 128}}},
                                         Case{4, 16, {&kAmpere}, kAllTiles},
                                         Case{4, 32, {&kAda}, {{16, 16}}}));

// Tiles wider than a block (256 x 256: two blocks across, four warps down
// each) and tiles narrower than it (64 x 128) combine their parts by XOR.
TEST(WarpMmaKCheckpoint, TilesSpanningWarpsAndBlocks) {
  const std::vector<Tile> tiles = {{256, 256}, {64, 128}, {128, 64}};
  const Operands op = make_operands(512, 256, 64 * 17, 64, 7);
  const auto expected = reference_fingerprints(op, tiles);
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    SCOPED_TRACE(std::to_string(tiles[i].h) + "x" + std::to_string(tiles[i].w));
    EXPECT_EQ(run(kAmpere, op, tiles[i]), expected[i]);
  }
}

// The K window starts k_begin bytes into rows of lda bytes; partial blocks
// (m = 320, n = 192) leave the rows and columns beyond the matrix out.
TEST(WarpMmaKCheckpoint, KWindowAndPartialBlocks) {
  const std::vector<Tile> tiles = {{16, 16}, {64, 64}};
  const Operands op = make_operands(320, 192, 64 * 18, 128, 9, 64 * 18 + 96, 48);
  const auto expected = reference_fingerprints(op, tiles);
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    SCOPED_TRACE(std::to_string(tiles[i].h) + "x" + std::to_string(tiles[i].w));
    EXPECT_EQ(run(kAmpere, op, tiles[i]), expected[i]);
  }
}

}  // namespace
}  // namespace zk_pow::native_test
