// The fused product against the CPU reference, for every kernel this CPU can
// run, on shapes chosen to reach each remainder path: partial register
// blocks, partial panels, partial cache blocks, partial K chunks, slices that
// are not a multiple of four, uncovered rows and columns, tiles split across
// blocks, more than 16 checkpoints, strided operands and out-of-range values.

#include <zk_pow/cpu_product/checkpoint_product.hpp>
#include <zk_pow/reference/fingerprint.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zk_pow::cpu_product {
namespace {

struct Case {
  std::string name;
  std::uint64_t m, n, k, rank, h, w;
  TileLayout layout = TileLayout::Contiguous;
  std::uint64_t ld_pad = 0;  // extra bytes per operand row
  int a_lo = -127, a_hi = 127, b_lo = -63, b_hi = 63;
  bool extremes = false;  // only the two bounds of each range
};

std::vector<std::int8_t> random_matrix(std::uint64_t rows, std::uint64_t ld, std::uint32_t seed, int lo, int hi,
                                       bool extremes) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(lo, hi);
  std::bernoulli_distribution coin;
  std::vector<std::int8_t> out(rows * ld);
  for (auto& v : out) v = static_cast<std::int8_t>(extremes ? (coin(gen) ? lo : hi) : dist(gen));
  return out;
}

// The first k columns of each row, packed densely as the reference wants them.
std::vector<std::int8_t> dense(const std::vector<std::int8_t>& m, std::uint64_t rows, std::uint64_t ld,
                               std::uint64_t k) {
  std::vector<std::int8_t> out(rows * k);
  for (std::uint64_t r = 0; r < rows; ++r) std::copy_n(m.begin() + r * ld, k, out.begin() + r * k);
  return out;
}

std::vector<std::uint32_t> reference_fingerprints(const Case& c, const std::vector<std::int8_t>& a,
                                                  const std::vector<std::int8_t>& bt) {
  const reference::Shape shape{c.m,   c.n,   c.k, c.rank, c.h, c.w,
                               c.layout == TileLayout::Fragment ? reference::Tiling::Fragment
                                                                : reference::Tiling::Contiguous};
  const auto ld = c.k + c.ld_pad;
  const auto fps = reference::attempt_fingerprints(dense(a, c.m, ld, c.k), dense(bt, c.n, ld, c.k), shape);
  std::vector<std::uint32_t> flat;
  for (const auto& f : fps) flat.insert(flat.end(), f.begin(), f.end());
  return flat;
}

std::uint64_t tiles_n(const Case& c) { return c.layout == TileLayout::Fragment ? (c.n / 256) * 4 : c.n / c.w; }

class CheckpointProduct : public ::testing::TestWithParam<std::tuple<Isa, Case>> {};

TEST_P(CheckpointProduct, MatchesReferenceBitForBit) {
  const auto& [isa, c] = GetParam();
  if (!isa_supported(isa)) GTEST_SKIP() << "this CPU cannot run " << isa_name(isa);
  const std::uint64_t ld = c.k + c.ld_pad;
  const auto a = random_matrix(c.m, ld, 11, c.a_lo, c.a_hi, c.extremes);
  const auto bt = random_matrix(c.n, ld, 12, c.b_lo, c.b_hi, c.extremes);
  const auto expected = reference_fingerprints(c, a, bt);

  const TileGrid grid{c.h, c.w, tiles_n(c), c.layout};
  const PackedRhs packed = PackedRhs::pack({bt.data(), c.n, ld}, c.k, c.rank);
  EXPECT_EQ(packed.shift(), (c.b_lo >= -64 && c.b_hi <= 63) ? 64 : 0);
  std::vector<std::uint32_t> got(expected.size(), 0);
  checkpoint_fingerprints({a.data(), c.m, ld}, packed, grid, got.data(), isa);
  ASSERT_EQ(got, expected);

  // The unpacked entry point packs per call and agrees.
  std::vector<std::uint32_t> again(expected.size(), 0);
  checkpoint_fingerprints({a.data(), c.m, ld}, {bt.data(), c.n, ld}, c.k, c.rank, grid, again.data(), isa);
  EXPECT_EQ(again, expected);
}

const Case kCases[] = {
    {"default_16x16", 64, 128, 2048, 1024, 16, 16},
    {"odd_rows_and_partial_panel", 50, 87, 256, 128, 2, 16},          // register blocks of 6 + 2 and 4 + 2 rows
    {"partial_cache_blocks", 208, 448, 128, 64, 16, 16},              // 192 + 16 rows, 384 + 64 columns
    {"partial_k_chunk", 32, 64, 1088, 544, 16, 16},                  // 136 groups: 128 + 8
    {"slice_not_multiple_of_4", 23, 70, 3 * 37 + 5, 37, 1, 10},      // padded slices, ignored tail of k; 6 + 5 rows
    {"seventeen_plus_checkpoints", 32, 64, 20 * 32, 32, 16, 16},     // slot s holds rotl(T_s) ^ T_(s+16)
    {"tiles_64x128", 128, 256, 256, 128, 64, 128},
    {"tiles_128x128", 256, 896, 128, 64, 128, 128},
    {"tiles_split_across_blocks", 640, 192, 128, 64, 320, 64},       // taller than a block
    {"wide_tiles_split_across_blocks", 16, 4160, 64, 32, 16, 2080},  // wider than a block
    {"tiles_straddle_panels", 45, 200, 128, 64, 5, 24},              // 6 + 3, 4 + 1 rows
    {"fragment_2x64", 32, 512, 512, 256, 2, 64, TileLayout::Fragment},
    {"fragment_uncovered_edges", 40, 600, 256, 64, 2, 64, TileLayout::Fragment},
    {"fragment_many_blocks", 208, 1024, 128, 64, 2, 64, TileLayout::Fragment},
    {"strided_operands", 49, 96, 512, 256, 7, 16, TileLayout::Contiguous, 13},  // 6 + 1 rows
    {"extreme_values", 48, 64, 4096, 1024, 16, 16, TileLayout::Contiguous, 0, -128, 127, -64, 63, true},
    {"values_beyond_the_shift", 24, 64, 256, 128, 16, 16, TileLayout::Contiguous, 0, -128, 127, -128, 127},
};

INSTANTIATE_TEST_SUITE_P(AllKernels, CheckpointProduct,
                         ::testing::Combine(::testing::Values(Isa::Portable, Isa::Avx2, Isa::Avx512Vnni, Isa::Amx),
                                            ::testing::ValuesIn(kCases)),
                         [](const auto& info) {
                           std::string isa(isa_name(std::get<0>(info.param)));
                           for (auto& ch : isa) ch = ch == '-' ? '_' : ch;
                           return isa + "_" + std::get<1>(info.param).name;
                         });

// bt_noisy is packed once per job and serves every attempt's a_noisy.
class PackedOperandReuse : public ::testing::TestWithParam<Isa> {};

TEST_P(PackedOperandReuse, ServesManyAttempts) {
  const Isa isa = GetParam();
  if (!isa_supported(isa)) GTEST_SKIP() << "this CPU cannot run " << isa_name(isa);
  const Case c = kCases[0];
  const auto bt = random_matrix(c.n, c.k, 12, c.b_lo, c.b_hi, false);
  const PackedRhs packed = PackedRhs::pack({bt.data(), c.n, c.k}, c.k, c.rank);
  for (std::uint32_t attempt = 0; attempt < 3; ++attempt) {
    const auto a = random_matrix(c.m, c.k, 100 + attempt, c.a_lo, c.a_hi, false);
    const auto expected = reference_fingerprints(c, a, bt);
    std::vector<std::uint32_t> got(expected.size(), 0);
    checkpoint_fingerprints({a.data(), c.m, c.k}, packed, {c.h, c.w, tiles_n(c), c.layout}, got.data(), isa);
    EXPECT_EQ(got, expected) << "attempt " << attempt;
  }
}

INSTANTIATE_TEST_SUITE_P(AllKernels, PackedOperandReuse,
                         ::testing::Values(Isa::Portable, Isa::Avx2, Isa::Avx512Vnni, Isa::Amx),
                         [](const auto& info) {
                           std::string isa(isa_name(info.param));
                           for (auto& ch : isa) ch = ch == '-' ? '_' : ch;
                           return isa;
                         });

}  // namespace
}  // namespace zk_pow::cpu_product
