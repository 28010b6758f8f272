// The module's fused, tile-local and on-the-fly-noise kernels: each one gives
// the fingerprints (or fingerprint words) it is documented to produce.

#include "kernel_launch.hpp"

#include <zk_pow/reference/fingerprint.hpp>
#include <zk_pow/reference/jackpot.hpp>
#include <zk_pow/reference/noise.hpp>
#include <zk_pow/reference/product.hpp>
#include <zk_pow/reference/tail.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

namespace zk_pow::kernels_test {
namespace {

using reference::Fingerprint;
using reference::Key;
using reference::Shape;

// Concatenates each tile's fingerprint words in tile order, which gives the flat layout the
// kernels write: 16 words per tile.
std::vector<std::uint32_t> flatten(const std::vector<Fingerprint>& fingerprints) {
  std::vector<std::uint32_t> words;
  for (const auto& f : fingerprints) words.insert(words.end(), f.begin(), f.end());
  return words;
}

// Pseudo-random noisy A (m x k) and B^T (n x k) drawn from seed and seed + 1. The accessors give
// the pointers and 32-bit arguments the kernels take, and expected() gives the reference
// fingerprints of one whole attempt.
struct Operands {
  Shape shape;
  std::vector<std::int8_t> a_noisy;
  std::vector<std::int8_t> bt_noisy;

  Operands(const Shape& s, std::uint64_t seed)
      : shape(s), a_noisy(pseudo_random_bytes(s.m * s.k, seed)), bt_noisy(pseudo_random_bytes(s.n * s.k, seed + 1)) {}

  const std::int8_t* a() const { return a_noisy.data(); }
  const std::int8_t* bt() const { return bt_noisy.data(); }
  std::uint32_t m() const { return u32(shape.m); }
  std::uint32_t n() const { return u32(shape.n); }
  std::uint32_t k() const { return u32(shape.k); }
  std::uint32_t rank() const { return u32(shape.rank); }
  std::uint32_t tiles_n() const { return u32(shape.tiles_n()); }
  std::uint32_t tiles() const { return u32(shape.tile_count()); }
  std::uint32_t checkpoints() const { return u32(shape.checkpoint_count()); }
  std::vector<std::uint32_t> expected() const {
    return flatten(reference::attempt_fingerprints(a_noisy, bt_noisy, shape));
  }
};

// Slice kernels that update C and fold each checkpoint themselves.
TEST(FusedKernels, SliceKernelsFoldingIntoTheFingerprints) {
  struct Case {
    const char* kernel;
    Shape shape;
    dim3 block;
    std::uint32_t tile;  // rows and columns of C per block
  };
  // Q = 17 (rank 32) reaches the second round of slot 0; Q = 5 with rank 64.
  const Case cases[] = {
      {"int8_wmma_gemm_c_update_tile_xor_kernel", Shape{.m = 48, .n = 80, .k = 544, .rank = 32, .h = 16, .w = 16},
       dim3(32), 16},
      {"int8_wmma_gemm_c_update_tile32_xor_kernel", Shape{.m = 64, .n = 96, .k = 320, .rank = 64, .h = 32, .w = 32},
       dim3(128), 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel);
    const Operands op(c.shape, 10);
    // C starts at zero and persists across launches. Launch q adds the product of the columns
    // q*rank..(q+1)*rank-1 of k and then folds checkpoint q.
    std::vector<std::int32_t> acc_c(op.shape.m * op.shape.n, 0);
    std::vector<std::uint32_t> fingerprints(16 * op.tiles(), 0);
    // The launches must run in order, so that checkpoint q's fold sees C after slices 0..q. With k
    // = 544 and rank 32 that is 17 launches.
    for (std::uint32_t q = 0; q < op.checkpoints(); ++q) {
      // Grid x runs over columns of C and grid y over rows, in blocks of tile. For example, n = 80
      // with tile 16 gives 5 blocks across, and m = 48 gives 3 down.
      launch(c.kernel, dim3(ceil_div(op.n(), c.tile), ceil_div(op.m(), c.tile)), c.block, 0, op.a(), op.bt(),
             acc_c.data(), fingerprints.data(), op.m(), op.n(), op.k(), q * op.rank(), op.rank(), op.tiles_n(), q);
    }
    EXPECT_EQ(fingerprints, op.expected());
  }
}

// Slice kernels that XOR each block into the per-tile accumulator, folded by
// finalize_tile_xor_accum_kernel after every checkpoint.
TEST(FusedKernels, SliceKernelsAccumulatingPerTile) {
  struct Case {
    const char* kernel;
    Shape shape;
    dim3 block;
    std::uint32_t block_tile;
  };
  const Case cases[] = {
      {"int8_wmma_gemm_c_update_tile_xor_accum_kernel",
       Shape{.m = 64, .n = 96, .k = 544, .rank = 32, .h = 32, .w = 48}, dim3(32), 16},
      // One atomic XOR per block (64x64 tiles) and one per warp (32x16 tiles).
      {"int8_wmma_gemm_c_update_xor_64x64_kernel", Shape{.m = 128, .n = 128, .k = 320, .rank = 64, .h = 64, .w = 64},
       dim3(512), 64},
      {"int8_wmma_gemm_c_update_xor_64x64_kernel", Shape{.m = 64, .n = 128, .k = 160, .rank = 32, .h = 32, .w = 16},
       dim3(512), 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kernel) + " tile " + std::to_string(c.shape.h) + "x" + std::to_string(c.shape.w));
    const Operands op(c.shape, 20);
    std::vector<std::int32_t> acc_c(op.shape.m * op.shape.n, 0);
    // tile_acc holds one word per tile, which the slice kernel XORs into. finalize then folds it
    // into the fingerprints for checkpoint q.
    std::vector<std::uint32_t> fingerprints(16 * op.tiles(), 0), tile_acc(op.tiles(), 0);
    for (std::uint32_t q = 0; q < op.checkpoints(); ++q) {
      // The tile's h and w are passed apart from the block size, so one block can cover several
      // tiles, as 64x64 blocks do over 32x16 tiles.
      launch(c.kernel, dim3(ceil_div(op.n(), c.block_tile), ceil_div(op.m(), c.block_tile)), c.block, 0, op.a(),
             op.bt(), acc_c.data(), tile_acc.data(), op.m(), op.n(), op.k(), q * op.rank(), op.rank(),
             u32(op.shape.h), u32(op.shape.w), op.tiles_n());
      // One thread per tile, in blocks of 256, so ceil(tiles / 256) blocks are launched.
      launch("finalize_tile_xor_accum_kernel", dim3(ceil_div(op.tiles(), 256)), dim3(256), 0, tile_acc.data(),
             fingerprints.data(), op.tiles(), q);
    }
    EXPECT_EQ(fingerprints, op.expected());
  }
}

TEST(FusedKernels, SliceProductAloneIsFoldedWithoutC) {
  // The XOR of one slice's product, not of the running C: the fingerprint of
  // an attempt whose only checkpoint is that slice.
  const Shape s{.m = 48, .n = 80, .k = 256, .rank = 64, .h = 16, .w = 16};
  const Operands op(s, 30);
  // Slice 2 of the k / rank = 4 slices, so neither the first nor the last slice is tested.
  const std::uint32_t q = 2;
  std::vector<std::uint32_t> fingerprints(16 * op.tiles(), 0);
  launch("int8_wmma_gemm_tile_xor_kernel", dim3(ceil_div(op.n(), 16), ceil_div(op.m(), 16)), dim3(32), 0, op.a(),
         op.bt(), fingerprints.data(), op.m(), op.n(), op.k(), q * op.rank(), op.rank(), op.tiles_n(), q);
  // Slice q of every row as an attempt with k = rank.
  Shape one = s;
  one.k = s.rank;
  std::vector<std::int8_t> a_slice, bt_slice;
  // Cuts columns q*rank..(q+1)*rank-1 out of every row of A and of B^T, which gives m x rank and n
  // x rank operands.
  for (std::uint64_t i = 0; i < s.m; ++i) {
    a_slice.insert(a_slice.end(), op.a_noisy.begin() + i * s.k + q * s.rank, op.a_noisy.begin() + i * s.k + (q + 1) * s.rank);
  }
  for (std::uint64_t j = 0; j < s.n; ++j) {
    bt_slice.insert(bt_slice.end(), op.bt_noisy.begin() + j * s.k + q * s.rank,
                    op.bt_noisy.begin() + j * s.k + (q + 1) * s.rank);
  }
  const auto single = reference::attempt_fingerprints(a_slice, bt_slice, one);
  for (std::uint32_t t = 0; t < op.tiles(); ++t) {
    // Word q of each tile must equal word 0 of the one-checkpoint attempt, and word 0 must stay
    // untouched at its initial zero.
    EXPECT_EQ(fingerprints[16 * t + q], single[t][0]) << t;
    EXPECT_EQ(fingerprints[16 * t], 0u);
  }
}

TEST(FusedKernels, ResidentARowsWalkTheColumns) {
  const Shape s{.m = 128, .n = 96, .k = 352, .rank = 32, .h = 64, .w = 48};
  const Operands op(s, 40);
  std::vector<std::int32_t> acc_c(s.m * s.n, 0);
  std::vector<std::uint32_t> fingerprints(16 * op.tiles(), 0);
  for (std::uint32_t q = 0; q < op.checkpoints(); ++q) {
    // One block per 64 rows of A walks every column of C. Shared memory holds 64 rows of rank
    // bytes rounded up to a multiple of 4: rank 32 gives 64 * 32 = 2048 bytes.
    launch("int8_gemm_a_resident_xor_64xN_kernel", dim3(ceil_div(op.m(), 64), 1), dim3(256),
           64 * ((op.rank() + 3) & ~3u), op.a(), op.bt(), acc_c.data(), fingerprints.data(), op.m(), op.n(), op.k(),
           q * op.rank(), op.rank(), u32(s.w), op.tiles_n(), q);
  }
  EXPECT_EQ(fingerprints, op.expected());
}

// Tile-local kernels: the whole attempt's fingerprints in one launch.
TEST(FusedKernels, TileLocalKernelsGiveTheAttemptsFingerprints) {
  struct Case {
    const char* kernel;
    Shape shape;
    std::uint32_t block_cols;
    std::size_t shared;
  };
  // Q = 17: the fold, not a plain store, is what slot 0 needs.
  const Shape s64{.m = 128, .n = 192, .k = 544, .rank = 32, .h = 64, .w = 64};
  const Case cases[] = {
      {"tile_local_wmma_64x64_kernel", s64, 64, 0},
      {"tile_local_wmma_64x64_staged_kernel", s64, 64, 20576},
      // n = 320: the second block holds one tile and 192 columns outside C.
      {"tile_local_wmma_64x256_reuse_a_kernel", Shape{.m = 64, .n = 320, .k = 320, .rank = 64, .h = 64, .w = 64}, 256,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel);
    const Operands op(c.shape, 50);
    // The fingerprints start as 0xABCD, so a tile the kernel leaves unwritten shows up as a
    // mismatch.
    std::vector<std::uint32_t> fingerprints(16 * op.tiles(), 0xABCD);
    // One launch covers every slice and checkpoint, so no slice start or checkpoint index is
    // passed.
    launch(c.kernel, dim3(ceil_div(op.n(), c.block_cols), ceil_div(op.m(), 64)), dim3(512), c.shared, op.a(), op.bt(),
           fingerprints.data(), op.m(), op.n(), op.k(), op.rank(), op.tiles_n());
    EXPECT_EQ(fingerprints, op.expected());
  }
}

TEST(FusedKernels, WideStripsXorTheirPartsIntoLargerTiles) {
  for (const Shape& s : {Shape{.m = 128, .n = 256, .k = 544, .rank = 32, .h = 128, .w = 128},
                         Shape{.m = 64, .n = 512, .k = 192, .rank = 64, .h = 64, .w = 64}}) {
    SCOPED_TRACE(s.h);
    const Operands op(s, 60);
    std::vector<std::uint32_t> fingerprints(16 * op.tiles(), 0);
    // The blocks are 64x256 strips while the tiles are h x w. A 128x128 tile therefore gathers XOR
    // parts from two strips of rows and half a strip of columns.
    launch("tile_local_wmma_64x256_wide_b_kernel", dim3(ceil_div(op.n(), 256), ceil_div(op.m(), 64)), dim3(512), 0,
           op.a(), op.bt(), fingerprints.data(), op.m(), op.n(), op.k(), op.rank(), u32(s.h), u32(s.w), op.tiles_n());
    EXPECT_EQ(fingerprints, op.expected());
  }
}

TEST(FusedKernels, TwoRightOperandsShareTheLeftOne) {
  const Shape s{.m = 64, .n = 128, .k = 160, .rank = 32, .h = 64, .w = 64};
  const Operands first(s, 70);
  Operands second(s, 71);
  // second shares first's A but keeps its own B^T, drawn from seed 71.
  second.a_noisy = first.a_noisy;
  std::vector<std::uint32_t> fp0(16 * first.tiles(), 0), fp1(16 * first.tiles(), 0);
  // Two blocks cover n = 128 in 64-column steps. Each fingerprint array must match a separate
  // attempt on its own B^T.
  launch("batched_b_reuse_wmma_t2_64x64_kernel", dim3(2, 1), dim3(512), 0, first.a(), first.bt(), second.bt(),
         fp0.data(), fp1.data(), first.m(), first.n(), first.k(), first.rank(), first.tiles_n());
  EXPECT_EQ(fp0, first.expected());
  EXPECT_EQ(fp1, second.expected());
}

// The fused attempts: noise of A on the fly, fingerprints, jackpot.
struct FusedAttempt {
  Shape shape;
  std::vector<std::int8_t> a;  // raw A
  Key key{};
  reference::NoisePairs pairs;
  std::vector<std::int8_t> bt;
  std::vector<std::int8_t> eal;  // left factor rows from the device

  FusedAttempt(const Shape& s, std::vector<std::int8_t> raw, std::uint64_t seed)
      : shape(s), a(std::move(raw)), bt(pseudo_random_bytes(s.n * s.k, seed)) {
    // The key is 32 pseudo-random bytes from seed + 1, while B^T uses seed.
    const auto k = pseudo_random_bytes(32, seed + 1);
    std::copy(k.begin(), k.end(), key.begin());
    // The reference noise pairs of A are handed to the kernels as pa and pb.
    pairs = reference::noise_pairs(key, s.k, s.rank, reference::NoiseTag::A);
    eal.assign(s.m * s.rank, 0);
    // eal is filled on the device by the precompute kernel, one block per 64 rows and rank values
    // per row. LeftFactorTableHoldsTheNoiseRows checks it row by row.
    launch("precompute_eal_row_tiles_64_kernel", dim3(ceil_div(s.m, 64)), dim3(256), 0, eal.data(), u32(s.m),
           u32(s.rank), static_cast<const std::uint8_t*>(key.data()));
  }

  std::vector<std::uint32_t> expected() const {
    // The expected values come from A with its noise added by the reference. The kernels receive
    // raw A and must add the same noise themselves.
    return flatten(reference::attempt_fingerprints(reference::noisy_a(a, shape, key), bt, shape));
  }
};

struct FusedOutcome {
  std::vector<std::uint32_t> fingerprints;
  // hit_flag and record start at zero, so a run with no hit leaves the flag at 0.
  std::int32_t hit_flag = 0;
  reference::HitRecord record{};
};

// Chooses the kernel's argument list. Inline passes no eal, Global passes eal, GlobalWidth also
// passes w, and Tail passes the tail bytes plus their index and length in place of A.
enum class Form { Inline, Global, GlobalWidth, Tail };

struct FusedCase {
  const char* kernel;
  Form form;
  Shape shape;
  dim3 grid;
  dim3 block;
  std::size_t shared;
};

// Fills the fingerprints with 0xABCD and launches the case's kernel with the argument list of its
// form. tail_index, tail_len and tail are read only for Form::Tail.
FusedOutcome run_fused(const FusedCase& c, const FusedAttempt& at, const Key& target, std::uint32_t tail_index = 0,
                       std::uint32_t tail_len = 0, const std::vector<std::uint8_t>& tail = {}) {
  FusedOutcome out;
  out.fingerprints.assign(16 * at.shape.tile_count(), 0xABCD);
  const auto* pa = at.pairs.pa.data();
  const auto* pb = at.pairs.pb.data();
  const auto* key = static_cast<const std::uint8_t*>(at.key.data());
  const auto* tgt = static_cast<const std::uint8_t*>(target.data());
  // The record is passed as a word pointer, so the kernel writes the HitRecord's storage directly.
  auto* record = reinterpret_cast<std::uint32_t*>(&out.record);
  const Shape& s = at.shape;
  const std::int8_t* a = at.a.data();
  const std::int8_t* bt = at.bt.data();
  const std::int8_t* eal = at.eal.data();
  switch (c.form) {
    case Form::Inline:
      launch(c.kernel, c.grid, c.block, c.shared, a, bt, pa, pb, key, tgt, &out.hit_flag, record,
             out.fingerprints.data(), u32(s.m), u32(s.n), u32(s.k), u32(s.rank), u32(s.tiles_n()));
      break;
    case Form::Global:
      launch(c.kernel, c.grid, c.block, c.shared, a, bt, pa, pb, eal, key, tgt, &out.hit_flag, record,
             out.fingerprints.data(), u32(s.m), u32(s.n), u32(s.k), u32(s.rank), u32(s.tiles_n()));
      break;
    case Form::GlobalWidth:
      launch(c.kernel, c.grid, c.block, c.shared, a, bt, pa, pb, eal, key, tgt, &out.hit_flag, record,
             out.fingerprints.data(), u32(s.m), u32(s.n), u32(s.k), u32(s.rank), u32(s.w), u32(s.tiles_n()));
      break;
    case Form::Tail:
      launch(c.kernel, c.grid, c.block, c.shared, bt, static_cast<const std::uint8_t*>(tail.data()), pa, pb, eal, key,
             tgt, &out.hit_flag, record, out.fingerprints.data(), u32(s.m), u32(s.n), u32(s.k), u32(s.rank),
             u32(s.tiles_n()), tail_index, tail_len);
      break;
  }
  return out;
}

TEST(FusedKernels, LeftFactorTableHoldsTheNoiseRows) {
  const Shape s{.m = 80, .n = 16, .k = 64, .rank = 64, .h = 16, .w = 16};
  // A is all zeros and only eal is checked here. Each row must equal the reference left noise row
  // for that row index.
  const FusedAttempt at(s, std::vector<std::int8_t>(s.m * s.k, 0), 80);
  for (std::uint64_t i = 0; i < s.m; ++i) {
    const auto row = reference::noise_left_row(at.key, i, s.rank, reference::NoiseTag::A);
    EXPECT_TRUE(std::equal(row.begin(), row.end(), at.eal.begin() + i * s.rank)) << i;
  }
}

TEST(FusedKernels, OnTheFlyNoiseAttemptsGiveFingerprintsAndOneHit) {
  const Shape s16{.m = 32, .n = 48, .k = 96, .rank = 32, .h = 16, .w = 16};
  const Shape s64{.m = 128, .n = 192, .k = 128, .rank = 64, .h = 64, .w = 64};
  const FusedCase cases[] = {
      {"otf_a_noise_wmma_16x16_jackpot_kernel", Form::Inline, s16, dim3(3, 2), dim3(32), 16 * 32},
      {"otf_a_noise_wmma_64x64_jackpot_kernel", Form::Inline, s64, dim3(3, 2), dim3(512), 64 * 64},
      // One block per tile row walks all three tiles of the row.
      {"otf_a_noise_cached_eal_wmma_64x64_jackpot_kernel", Form::Inline, s64, dim3(1, 2), dim3(512), 64 * 64},
      {"otf_a_noise_global_eal_wmma_64x64_jackpot_kernel", Form::Global, s64, dim3(3, 2), dim3(512), 0},
      {"otf_a_noise_global_eal_wmma_64x256_jackpot_kernel", Form::GlobalWidth,
       Shape{.m = 64, .n = 512, .k = 96, .rank = 32, .h = 64, .w = 64}, dim3(2, 1), dim3(512), 0},
      {"otf_a_noise_global_eal_wmma_64x256_jackpot_kernel", Form::GlobalWidth,
       Shape{.m = 64, .n = 256, .k = 128, .rank = 64, .h = 64, .w = 128}, dim3(1, 1), dim3(512), 0},
      {"otf_a_noise_global_eal_wmma_64x256_full_jackpot_kernel", Form::Global,
       Shape{.m = 128, .n = 256, .k = 96, .rank = 32, .h = 64, .w = 256}, dim3(1, 2), dim3(512), 0},
      {"otf_a_noise_global_eal_wmma_64x512_jackpot_kernel", Form::GlobalWidth,
       Shape{.m = 64, .n = 512, .k = 128, .rank = 64, .h = 64, .w = 128}, dim3(1, 1), dim3(512), 0},
      {"otf_a_noise_global_eal_wmma_128x128_segmented_jackpot_kernel", Form::Global,
       Shape{.m = 128, .n = 256, .k = 96, .rank = 32, .h = 128, .w = 128}, dim3(2, 1), dim3(512), 0},
  };
  Key all_ones{};
  all_ones.fill(0xFF);
  for (const FusedCase& c : cases) {
    SCOPED_TRACE(std::string(c.kernel) + " w " + std::to_string(c.shape.w));
    const FusedAttempt at(c.shape, pseudo_random_bytes(c.shape.m * c.shape.k, c.shape.n), c.shape.k);
    const auto expected = at.expected();
    // With a default target, the fingerprints must still match and the flag must stay at 0.
    const FusedOutcome miss = run_fused(c, at, Key{});
    EXPECT_EQ(miss.fingerprints, expected);
    EXPECT_EQ(miss.hit_flag, 0);
    // With the all-0xFF target, the fingerprints are unchanged and the flag must read 1.
    const FusedOutcome hit = run_fused(c, at, all_ones);
    EXPECT_EQ(hit.fingerprints, expected);
    EXPECT_EQ(hit.hit_flag, 1);
    // The recorded tile must be in range before the reference record is built for it. The whole
    // record must then equal that reference.
    ASSERT_LT(hit.record.tile_index, c.shape.tile_count());
    EXPECT_EQ(hit.record, reference::hit_record(c.shape, hit.record.tile_index));
  }
}

TEST(FusedKernels, TailFormEqualsTheAttemptOfTheTailMatrix) {
  const Shape s{.m = 128, .n = 256, .k = 96, .rank = 32, .h = 64, .w = 256};
  const FusedCase c{"otf_tail_a_noise_global_eal_wmma_64x256_full_jackpot_kernel", Form::Tail, s, dim3(1, 2),
                    dim3(512), 0};
  // Slot 65 with 16-byte tails. The tail is copied into a 32-byte buffer, zero beyond the 16 drawn
  // bytes, as the kernel's tail argument.
  const std::uint32_t tail_len = 16, slot = 65;
  reference::TailValues values{};
  const auto drawn = pseudo_random_bytes(tail_len, 9);
  std::copy(drawn.begin(), drawn.end(), values.begin());
  std::vector<std::uint8_t> tail(32, 0);
  std::copy(values.begin(), values.end(), tail.begin());
  // A is the full tail matrix, so the expected values are those of an ordinary attempt on it. The
  // kernel itself gets only B^T, the tail bytes, the slot and the length.
  const FusedAttempt at(s, reference::tail_matrix(s.m, s.k, tail_len, slot, values), 90);
  const FusedOutcome out = run_fused(c, at, Key{}, slot, tail_len, tail);
  EXPECT_EQ(out.fingerprints, at.expected());
  EXPECT_EQ(out.hit_flag, 0);
}

}  // namespace
}  // namespace zk_pow::kernels_test
