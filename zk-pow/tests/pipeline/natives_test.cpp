// The cpu device's native entry points against the CPU reference.

#include <zk_pow/gpu/native_host.hpp>
#include <zk_pow/reference/fingerprint.hpp>
#include <zk_pow/reference/shape.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zk_pow::gpu {
namespace {

using reference::Shape;
using reference::Tiling;

// The fixed seed always gives the same bytes, so native code and reference see identical operands.
// Values are uniform over [lo, hi] and cast to int8.
std::vector<std::int8_t> random_bytes(std::size_t count, std::uint32_t seed, int lo, int hi) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(lo, hi);
  std::vector<std::int8_t> out(count);
  for (auto& b : out) b = static_cast<std::int8_t>(dist(gen));
  return out;
}

// The cpu device's table of native entry points; every test here calls through it.
const device::NativeEntryPoints& natives() { return native_host::entry_points(); }

struct KCheckpointCase {
  const char* variant;
  Shape shape;
};

class KCheckpointVariants : public testing::TestWithParam<KCheckpointCase> {};

// Maps a variant name to its K-checkpoint entry point. Any other name returns nullptr, so callers
// must pass one of the six listed. torvex_native is handled separately because it takes an extra
// partials pointer.
device::KCheckpointFn variant_fn(const std::string& name) {
  const auto& t = natives();
  if (name == "ampere") return t.cutlass_gemm_int8_kcheckpoint_ampere;
  if (name == "ada_v2") return t.cutlass_gemm_int8_kcheckpoint_ada_v2;
  if (name == "hopper") return t.cutlass_gemm_int8_kcheckpoint_hopper;
  if (name == "hopper_wgmma") return t.cutlass_gemm_int8_kcheckpoint_hopper_wgmma;
  if (name == "hopper_persistent") return t.cutlass_gemm_int8_kcheckpoint_hopper_persistent;
  if (name == "hopper_torvex") return t.cutlass_gemm_int8_kcheckpoint_hopper_torvex;
  return nullptr;
}

// Random A and B^T are folded by the reference, and the variant runs over the full k range, offset
// 0 with length k. It writes into a zeroed buffer of 16 words per tile, and every word must match.
TEST_P(KCheckpointVariants, FingerprintsEqualTheReference) {
  const auto& [variant, shape] = GetParam();
  const auto a = random_bytes(shape.m * shape.k, 1, -127, 127);
  const auto bt = random_bytes(shape.n * shape.k, 2, -63, 63);
  const auto expected = reference::attempt_fingerprints(a, bt, shape);

  // The 16 words per tile start at zero, so a slot the variant never writes shows up as a mismatch
  // against the reference.
  std::vector<std::uint32_t> fingerprints(shape.tile_count() * 16, 0);
  const int m = static_cast<int>(shape.m), n = static_cast<int>(shape.n), k = static_cast<int>(shape.k);
  const int rank = static_cast<int>(shape.rank), tiles_n = static_cast<int>(shape.tiles_n());
  bool ok = false;
  if (std::string(variant) == "torvex_native") {
    std::uint32_t partials = 0;
    ok = natives().cutlass_gemm_int8_kcheckpoint_hopper_torvex_native(
        a.data(), bt.data(), fingerprints.data(), &partials, m, n, k, 0, k, rank, tiles_n, static_cast<int>(shape.h),
        static_cast<int>(shape.w), nullptr);
  } else {
    ok = variant_fn(variant)(a.data(), bt.data(), fingerprints.data(), m, n, k, 0, k, rank, tiles_n,
                             static_cast<int>(shape.h), static_cast<int>(shape.w), nullptr);
  }
  ASSERT_TRUE(ok);
  for (std::uint64_t t = 0; t < shape.tile_count(); ++t) {
    for (int s = 0; s < 16; ++s) ASSERT_EQ(fingerprints[16 * t + s], expected[t][s]) << "tile " << t << " slot " << s;
  }
}

Shape contiguous(std::uint64_t m, std::uint64_t n, std::uint64_t k, std::uint64_t rank, std::uint64_t h,
                 std::uint64_t w) {
  return Shape{m, n, k, rank, h, w, Tiling::Contiguous};
}

// ampere also runs k=2048 with rank 64, giving 32 checkpoints. torvex_native covers 16x16 and
// 128x128 contiguous tiles and two 2x64 fragment shapes, the last with m=32 over k=8192.
INSTANTIATE_TEST_SUITE_P(
    EveryVariantAndTileLayout, KCheckpointVariants,
    testing::Values(KCheckpointCase{"ampere", contiguous(256, 128, 256, 64, 16, 16)},
                    KCheckpointCase{"ampere", contiguous(256, 128, 2048, 64, 16, 16)},  // 32 checkpoints
                    KCheckpointCase{"ada_v2", contiguous(256, 128, 512, 128, 64, 64)},
                    KCheckpointCase{"hopper", contiguous(256, 256, 256, 64, 64, 128)},
                    KCheckpointCase{"hopper_wgmma", contiguous(256, 256, 256, 64, 128, 128)},
                    KCheckpointCase{"hopper_persistent", contiguous(256, 256, 256, 64, 128, 64)},
                    KCheckpointCase{"hopper_torvex", contiguous(256, 256, 256, 32, 64, 64)},
                    KCheckpointCase{"torvex_native", contiguous(256, 256, 512, 256, 16, 16)},
                    KCheckpointCase{"torvex_native", contiguous(256, 256, 512, 256, 128, 128)},
                    KCheckpointCase{"torvex_native", Shape{256, 256, 512, 256, 2, 64, Tiling::Fragment}},
                    KCheckpointCase{"torvex_native", Shape{32, 256, 8192, 256, 2, 64, Tiling::Fragment}}));

// gemm_k is passed as both the leading size and the slice length. line is the whole stderr output
// expected, newline included.
struct RefusalCase {
  const char* variant;
  int m, n, gemm_k, rank, h, w;
  const char* line;
};

class KCheckpointRefusals : public testing::TestWithParam<RefusalCase> {};

// Each entry point gets one-element operands and must return false. It must print exactly the
// expected line and leave all 16 fingerprint words at zero.
TEST_P(KCheckpointRefusals, PrintOneLineAndFail) {
  const auto& c = GetParam();
  std::vector<std::int8_t> a(1), bt(1);
  std::vector<std::uint32_t> fp(16);
  std::uint32_t partials = 0;
  testing::internal::CaptureStderr();
  bool ok = true;
  if (std::string(c.variant) == "torvex_native") {
    ok = natives().cutlass_gemm_int8_kcheckpoint_hopper_torvex_native(a.data(), bt.data(), fp.data(), &partials, c.m,
                                                                      c.n, c.gemm_k, 0, c.gemm_k, c.rank, 1, c.h, c.w,
                                                                      nullptr);
  } else {
    ok = variant_fn(c.variant)(a.data(), bt.data(), fp.data(), c.m, c.n, c.gemm_k, 0, c.gemm_k, c.rank, 1, c.h, c.w,
                               nullptr);
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  EXPECT_EQ(fp, std::vector<std::uint32_t>(16, 0));
}

// Each case breaks one rule. For hopper_wgmma, m=384 and n=256 with 128 tiles give a 3x2 grid,
// which does not divide into 2x2 clusters. For hopper_torvex, n=200, rank 96 and gemm_k 192 are
// each incompatible with its 128 tile.
INSTANTIATE_TEST_SUITE_P(
    ShapeChecks, KCheckpointRefusals,
    testing::Values(
        RefusalCase{"ampere", 256, 128, 4096, 2048, 16, 16,
                    "cutlass_gemm_int8_kcheckpoint: unsupported ckpt_iters=32 (rank=2048)\n"},
        RefusalCase{"ampere", 256, 128, 1024, 32, 16, 16,
                    "cutlass_gemm_int8_kcheckpoint: rank (32) must be a multiple of 64\n"},
        RefusalCase{"ada_v2", 256, 128, 1000, 64, 16, 16,
                    "cutlass_gemm_int8_kcheckpoint_ada_v2: gemm_k (1000) must be a multiple of rank (64)\n"},
        RefusalCase{"ada_v2", 256, 128, 1024, 64, 2, 64,
                    "cutlass_gemm_int8_kcheckpoint_ada_v2: h (2) and w (64) must be 16x16 or multiples of 64/64\n"},
        RefusalCase{"hopper", 256, 128, 1024, 64, 16, 16,
                    "cutlass_gemm_int8_kcheckpoint_hopper: h (16) and w (16) must be multiples of 64/64\n"},
        RefusalCase{"hopper_wgmma", 256, 256, 1024, 64, 64, 64,
                    "hopper_wgmma: step-1 kernel requires h=w=128 (got h=64 w=64)\n"},
        RefusalCase{"hopper_wgmma", 384, 256, 1024, 64, 128, 128,
                    "hopper_wgmma: grid (3,2) must be a multiple of cluster (2,2)\n"},
        RefusalCase{"hopper_persistent", 256, 256, 1024, 64, 16, 16,
                    "hopper_persistent: requires h,w in {64,128} (got h=16 w=16)\n"},
        RefusalCase{"hopper_persistent", 256, 384, 1024, 64, 64, 64,
                    "hopper_persistent(cluster-stride): grid (2,3) must be a multiple of cluster (2,2)\n"},
        RefusalCase{"hopper_torvex", 256, 200, 1024, 64, 64, 64,
                    "hopper_torvex: m%128 and n%128 required (m=256 n=200)\n"},
        RefusalCase{"hopper_torvex", 256, 256, 1152, 96, 64, 64,
                    "hopper_torvex: rank and kTileK(128) must be commensurate (rank=96)\n"},
        RefusalCase{"hopper_torvex", 256, 256, 192, 64, 64, 64,
                    "hopper_torvex: gemm_k%kTileK(128) required (gemm_k=192)\n"},
        RefusalCase{"torvex_native", 256, 256, 1024, 128, 16, 16,
                    "torvex_native: rank=128 unsupported (needs 256/512/1024)\n"}));

// ---- CUTLASS GEMM entry points ----

TEST(CutlassGemmHost, AccumulateRoundsThroughSinglePrecision) {
  // Starting from 2^24, adding 1*1 gives 2^24 + 1, which single precision cannot hold, so C stays
  // at 2^24. Then 2147483600 + 127*127 = 2147499729 exceeds the int32 range and is clamped to
  // 2147483647.
  const std::vector<std::int8_t> a = {1}, bt = {1};
  std::vector<std::int32_t> c = {1 << 24};  // exact sum 2^24 + 1
  ASSERT_TRUE(natives().cutlass_gemm_int8_accumulate(a.data(), bt.data(), c.data(), 1, 1, 1, 0, 1, nullptr));
  EXPECT_EQ(c[0], 1 << 24);
  c[0] = 2147483600;  // saturates instead of wrapping
  const std::vector<std::int8_t> big = {127};
  ASSERT_TRUE(natives().cutlass_gemm_int8_accumulate(big.data(), big.data(), c.data(), 1, 1, 1, 0, 1, nullptr));
  EXPECT_EQ(c[0], 2147483647);
}

// A and B^T rows are 40 bytes apart, and only bytes 16..35 of each row enter the product. C starts
// at 11 everywhere and must end as 11 plus the slice dot product of row i and row j.
TEST(CutlassGemmHost, AccumulateAddsTheSliceProduct) {
  const int m = 5, n = 7, lda = 40, k_off = 16, k_len = 20;
  const auto a = random_bytes(m * lda, 3, -127, 127);
  const auto bt = random_bytes(n * lda, 4, -63, 63);
  std::vector<std::int32_t> c(m * n, 11);
  ASSERT_TRUE(natives().cutlass_gemm_int8_accumulate(a.data(), bt.data(), c.data(), m, n, lda, k_off, k_len, nullptr));
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      std::int32_t sum = 11;
      for (int x = k_off; x < k_off + k_len; ++x) sum += a[i * lda + x] * bt[j * lda + x];
      EXPECT_EQ(c[i * n + j], sum);
    }
  }
}

// 256x128 with 128x128 tiles gives two tiles of 16 words each. Writing checkpoint 3 must set only
// word 3 of tile 0 and word 19 of tile 1, each to the xor of its tile of C. All other words stay
// zero.
TEST(CutlassGemmHost, Xor128WritesOneWordPerTileAndCheckpoint) {
  const int m = 256, n = 128, k = 64;
  const auto a = random_bytes(m * k, 5, -127, 127);
  const auto bt = random_bytes(n * k, 6, -63, 63);
  std::vector<std::int32_t> c(m * n, 0);
  std::vector<std::uint32_t> fp(32, 0);
  ASSERT_TRUE(natives().cutlass_gemm_int8_accumulate_xor_128(a.data(), bt.data(), c.data(), fp.data(), m, n, k, 0, k,
                                                             1, 3, nullptr));
  const Shape shape = contiguous(m, n, k, k, 128, 128);
  for (int w = 0; w < 32; ++w) {
    if (w == 3 || w == 19) {
      EXPECT_EQ(fp[w], reference::tile_xor(c, shape, w / 16)) << w;
    } else {
      EXPECT_EQ(fp[w], 0U) << w;
    }
  }
}

// The same product lands on C full of garbage with the overwrite flag set, and on zeroed C with
// the flag clear. The results match only if overwrite ignores the old C entirely, for C and for
// all 64 fingerprint words.
TEST(CutlassGemmHost, Xor128OverwriteIgnoresOldC) {
  const int m = 256, n = 256, k = 128;
  const auto a = random_bytes(m * k, 7, -127, 127);
  const auto bt = random_bytes(n * k, 8, -63, 63);
  std::vector<std::int32_t> garbage(m * n), zeroed(m * n, 0);
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::int32_t>(i * 2654435761U);
  std::vector<std::uint32_t> fp_garbage(64, 0), fp_zeroed(64, 0);
  const auto& t = natives();
  ASSERT_TRUE(t.cutlass_gemm_int8_accumulate_xor_128_overwrite(a.data(), bt.data(), garbage.data(), fp_garbage.data(),
                                                               m, n, k, 0, k, 2, 0, 1, nullptr));
  ASSERT_TRUE(t.cutlass_gemm_int8_accumulate_xor_128_overwrite(a.data(), bt.data(), zeroed.data(), fp_zeroed.data(),
                                                               m, n, k, 0, k, 2, 0, 0, nullptr));
  EXPECT_EQ(garbage, zeroed);
  EXPECT_EQ(fp_garbage, fp_zeroed);
}

// Each of the 32 rank-32 slices is fed as its own checkpoint. Only slice 0 overwrites C, and the
// rest accumulate. Checkpoints past 16 land in each tile's same 16 words, and the result must
// equal the reference fingerprints.
TEST(CutlassGemmHost, Xor128BeyondSixteenCheckpointsFoldsIntoTheTilesOwnWords) {
  const Shape shape = contiguous(256, 128, 32 * 32, 32, 128, 128);  // 32 checkpoints
  const auto a = random_bytes(shape.m * shape.k, 9, -127, 127);
  const auto bt = random_bytes(shape.n * shape.k, 10, -63, 63);
  const auto expected = reference::attempt_fingerprints(a, bt, shape);
  std::vector<std::int32_t> c(shape.m * shape.n, 0);
  std::vector<std::uint32_t> fp(shape.tile_count() * 16, 0);
  const int m = 256, n = 128, k = static_cast<int>(shape.k), rank = 32;
  for (int q = 0; q < 32; ++q) {
    ASSERT_TRUE(natives().cutlass_gemm_int8_accumulate_xor_128_overwrite(a.data(), bt.data(), c.data(), fp.data(), m,
                                                                         n, k, q * rank, rank, 1, q, q == 0, nullptr));
  }
  for (std::uint64_t t = 0; t < shape.tile_count(); ++t) {
    for (int s = 0; s < 16; ++s) EXPECT_EQ(fp[16 * t + s], expected[t][s]);
  }
}

// A 128x192 C with 64x64 tiles is a 2x3 grid, and this path keeps one word per tile, so six words.
// C starts at 5, so c[0] must be 5 plus the dot product of A's row 0 and B^T's row 0.
TEST(CutlassGemmHost, XorAccumulatesEach64BlockIntoItsTile) {
  const int m = 128, n = 192, k = 64, h = 64, w = 64;
  const auto a = random_bytes(m * k, 11, -127, 127);
  const auto bt = random_bytes(n * k, 12, -63, 63);
  std::vector<std::int32_t> c(m * n, 5);
  std::vector<std::uint32_t> acc(6, 0);
  ASSERT_TRUE(natives().cutlass_gemm_int8_accumulate_xor(a.data(), bt.data(), c.data(), acc.data(), m, n, k, 0, k, h,
                                                         w, 3, nullptr));
  const Shape shape = contiguous(m, n, k, k, h, w);
  for (int t = 0; t < 6; ++t) EXPECT_EQ(acc[t], reference::tile_xor(c, shape, t));
  EXPECT_EQ(c[0], 5 + [&] {
    std::int32_t s = 0;
    for (int x = 0; x < k; ++x) s += a[x] * bt[x];
    return s;
  }());
}

// With beta 3, C becomes 3*5 + 4*6 + 3*10 = 69. The probe then uses beta 0 with tile 7, so the old
// 69 is dropped and C becomes 15 + 24 = 39.
TEST(CutlassGemmHost, TunedScalesOldCByBeta) {
  const std::vector<std::int8_t> a = {3, 4}, bt = {5, 6};
  std::vector<std::int32_t> c = {10};
  ASSERT_TRUE(natives().cutlass_gemm_int8_accumulate_tuned(a.data(), bt.data(), c.data(), 1, 1, 2, 0, 2, 3, nullptr));
  EXPECT_EQ(c[0], 3 * 5 + 4 * 6 + 30);
  ASSERT_TRUE(natives().cutlass_gemm_int8_tile_probe(a.data(), bt.data(), c.data(), 1, 1, 2, 0, 2, 0, 7, nullptr));
  EXPECT_EQ(c[0], 39);
}

// Tile id 8 is refused with one stderr line, and C keeps its old 77.
TEST(CutlassGemmHost, ProbeRefusesAnUnknownTile) {
  std::vector<std::int8_t> a(1), bt(1);
  std::vector<std::int32_t> c = {77};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(natives().cutlass_gemm_int8_tile_probe(a.data(), bt.data(), c.data(), 1, 1, 1, 0, 1, 0, 8, nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "cutlass_gemm_int8_tile_probe: unsupported tile_id=8\n");
  EXPECT_EQ(c[0], 77);
}

// m=0 gives an empty grid. The xor path then reports the launch failure text on stderr, and the
// plain accumulate with n=0 also returns false.
TEST(CutlassGemmHost, EmptyGridFailsLikeARefusedLaunch) {
  std::vector<std::int8_t> a(1), bt(1);
  std::vector<std::int32_t> c(1);
  std::vector<std::uint32_t> acc(1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(natives().cutlass_gemm_int8_accumulate_xor(a.data(), bt.data(), c.data(), acc.data(), 0, 1, 1, 0, 1,
                                                          64, 64, 1, nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "cutlass_gemm_int8_accumulate_xor launch failed: invalid configuration argument\n");
  EXPECT_FALSE(natives().cutlass_gemm_int8_accumulate(a.data(), bt.data(), c.data(), 1, 0, 1, 0, 1, nullptr));
}

}  // namespace
}  // namespace zk_pow::gpu
