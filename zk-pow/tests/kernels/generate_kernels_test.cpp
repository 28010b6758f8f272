// Resets, the A fill, the noise of A and of B, the tail patch and the hit
// snapshot, launched with the launch layer's geometry and compared with the
// CPU reference.

#include "kernel_launch.hpp"

#include <zk_pow/reference/a_fill.hpp>
#include <zk_pow/reference/noise.hpp>
#include <zk_pow/reference/tail.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace zk_pow::kernels_test {
namespace {

using reference::Key;
using reference::NoiseTag;

// Draws 32 pseudo-random bytes from the seed into a Key, so each seed gives a different but
// repeatable key; the copy needs Key to hold at least 32 bytes.
Key key_from(std::uint64_t seed) {
  const auto b = pseudo_random_bytes(32, seed);
  Key key{};
  std::copy(b.begin(), b.end(), key.begin());
  return key;
}

// Square rows x rows shape with 1x1 tiles that carries the row count, k and rank into the
// reference noise functions.
reference::Shape noise_shape(std::uint64_t rows, std::uint64_t k, std::uint64_t rank) {
  return reference::Shape{.m = rows, .n = rows, .k = k, .rank = rank, .h = 1, .w = 1};
}

std::vector<std::int8_t> device_fill(std::uint32_t rows, std::uint32_t cols, std::uint32_t seed0, std::uint32_t seed1) {
  // The 16 bytes of 0x55 past rows * cols show whether the kernel wrote beyond the matrix.
  std::vector<std::int8_t> a(std::uint64_t(rows) * cols + 16, 0x55);
  // One 256-thread block per 4096 bytes: 40 x 260 = 10400 bytes takes ceil(10400 / 4096) = 3
  // blocks, and 3 x 37 = 111 bytes takes one. The two u8 arguments are the bounds -64 and 64
  // passed as bytes, so -64 travels as 192.
  launch("generate_A_kernel", dim3(ceil_div(std::uint64_t(rows) * cols, 4096)), dim3(256), 0, a.data(), rows, cols,
         u8(-64), u8(64), seed0, seed1);
  a.resize(std::uint64_t(rows) * cols + 16);
  return a;
}

std::vector<std::int8_t> device_prefix_fill(std::size_t buffer, std::uint32_t count, std::uint32_t seed0,
                                            std::uint32_t seed1) {
  // The buffer starts zeroed, so the test can check that only the first count bytes are written.
  std::vector<std::int8_t> a(buffer, 0);
  // A single block fills the prefix whatever its length, while the dense fill's grid grows with
  // the total.
  launch("generate_A_prefix_kernel", dim3(1), dim3(256), 0, a.data(), count, u8(-64), u8(64), seed0, seed1);
  return a;
}

TEST(GenerateKernels, DenseAndPrefixFillsFollowTheGenerator) {
  struct Case {
    std::uint32_t rows, cols, seed0, seed1;
  };
  // Totals with a short last group (111 = 6 * 16 + 15) and several blocks of groups.
  for (const Case c : {Case{3, 37, 0x12345678u, 0x9ABCDEF0u}, Case{40, 260, 7, 9}, Case{1, 16, 0, 0}}) {
    const std::uint64_t total = std::uint64_t(c.rows) * c.cols;
    SCOPED_TRACE(total);
    const auto a = device_fill(c.rows, c.cols, c.seed0, c.seed1);
    // Device bytes must match the CPU generator for the same total and seeds, and the guard bytes
    // after the total must keep 0x55.
    const auto expected = reference::a_fill(total, c.seed0, c.seed1);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), a.begin()));
    EXPECT_TRUE(std::all_of(a.begin() + total, a.end(), [](std::int8_t b) { return b == 0x55; }));
  }
  // Writes 1024 bytes into a 2048-byte buffer; the other 1024 must stay zero.
  const auto prefix = device_prefix_fill(2048, 1024, 5, 6);
  const auto expected = reference::a_fill(1024, 5, 6);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), prefix.begin()));
  EXPECT_TRUE(std::all_of(prefix.begin() + 1024, prefix.end(), [](std::int8_t b) { return b == 0; }));
  // The total enters every group: the dense fill of 2048 bytes starts differently.
  const auto dense = device_fill(2, 1024, 5, 6);
  EXPECT_FALSE(std::equal(prefix.begin(), prefix.begin() + 1024, dense.begin()));
}

TEST(GenerateKernels, AnEmptyRangeFillsNothing) {
  std::vector<std::int8_t> a(64, 0x55);
  // A lower bound of 10 above an upper bound of 9 gives an empty value range. With it the kernel
  // must leave all 64 bytes at 0x55, even though the count is 64.
  launch("generate_A_prefix_kernel", dim3(1), dim3(256), 0, a.data(), u32(64), u8(10), u8(9), 1u, 2u);
  EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](std::int8_t b) { return b == 0x55; }));
}

TEST(GenerateKernels, SeedZeroVectors) {
  const std::vector<std::int8_t> of16{-20, -18, 14, -43, 7, -38, -21, 17, 43, -62, 27, 25, -55, 62, 38, -27};
  const std::vector<std::int8_t> of20{-16, -13, 53, -3, 55, 8, -60, -55, 48, 0, 3, 28, 2, -47, -42, 20, -17, 13, -32, -32};
  // Fixed first bytes for seeds 0 and 0. The 16-byte and 20-byte fills already differ at their
  // first byte, because the count feeds every group.
  auto a = device_prefix_fill(32, 16, 0, 0);
  EXPECT_EQ(std::vector<std::int8_t>(a.begin(), a.begin() + 16), of16);
  a = device_prefix_fill(32, 20, 0, 0);
  EXPECT_EQ(std::vector<std::int8_t>(a.begin(), a.begin() + 20), of20);
  EXPECT_TRUE(std::all_of(a.begin() + 20, a.end(), [](std::int8_t b) { return b == 0; }));
}

TEST(GenerateKernels, ZeroAndResetClearExactlyTheirCounts) {
  std::vector<std::int8_t> bytes(5000, 9);
  // ceil(4099 / 256) = 17 blocks give 4352 threads for 4099 bytes, so the kernel must stop at the
  // count: byte 4099 keeps its 9.
  launch("zero_i8_kernel", dim3(ceil_div(4099, 256)), dim3(256), 0, bytes.data(), u32(4099));
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), 4099);
  EXPECT_EQ(bytes[4099], 9);

  // Full reset of a 256 x 256 product with 16x16 tiles, then a light one.
  const std::uint32_t tiles = 256;
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full);
    // Each buffer has 8 trailing guard entries, which must survive the reset.
    std::vector<std::int32_t> c(65536 + 8, 3);
    std::vector<std::uint32_t> fingerprints(16 * tiles + 8, 4), acc(tiles + 8, 5);
    std::int32_t hit_flag = 1;
    // The light reset passes a C count of 0 and launches only 16 blocks, which is 4096 threads,
    // exactly the 16 * 256 fingerprint words. C must then keep its 3s while the fingerprints, the
    // accumulators and the hit flag are still cleared. The full reset uses 256 blocks, one thread
    // per C entry.
    const std::uint32_t c_count = full ? 65536 : 0;
    const std::uint32_t blocks = full ? 256 : 16;
    launch("reset_buffers_kernel", dim3(blocks), dim3(256), 0, c.data(), fingerprints.data(), acc.data(), &hit_flag,
           c_count, u32(16 * tiles), tiles);
    // C starts at 3, so the number of zeros equals the number of entries cleared.
    EXPECT_EQ(std::count(c.begin(), c.end(), 0), c_count);
    EXPECT_EQ(std::count(fingerprints.begin(), fingerprints.end(), 0u), 16 * tiles);
    EXPECT_EQ(std::count(acc.begin(), acc.end(), 0u), tiles);
    EXPECT_EQ(c.back(), 3);
    EXPECT_EQ(hit_flag, 0);
  }
}

TEST(GenerateKernels, PairTablesMatchTheReference) {
  struct Case {
    std::uint32_t k, rank;
  };
  // k = 20: the last thread writes only columns 16 ... 19.
  for (const Case c : {Case{20, 32}, Case{1984, 64}, Case{96, 32}}) {
    SCOPED_TRACE(c.k);
    // The key is seeded by k, so each case uses a different key.
    const Key key = key_from(c.k);
    std::vector<std::uint16_t> pa(c.k + 4, 0xEEEE), pb(c.k + 4, 0xEEEE);
    // One thread per 8 columns: k = 1984 needs 248 threads in one block, and k = 20 needs 3.
    launch("precompute_noise_A_pairs_kernel", dim3(ceil_div(ceil_div(c.k, 8), 256)), dim3(256), 0, pa.data(),
           pb.data(), c.k, c.rank, static_cast<const std::uint8_t*>(key.data()));
    const auto expected = reference::noise_pairs(key, c.k, c.rank, NoiseTag::A);
    EXPECT_TRUE(std::equal(expected.pa.begin(), expected.pa.end(), pa.begin()));
    EXPECT_TRUE(std::equal(expected.pb.begin(), expected.pb.end(), pb.begin()));
    // The 0xEEEE guard just past k must be untouched in both tables.
    EXPECT_EQ(pa[c.k], 0xEEEE);
    EXPECT_EQ(pb[c.k], 0xEEEE);
  }
}

struct NoiseCase {
  std::uint32_t rows, k, rank;
};
// k below 2048 and not a multiple of it; one and several left-factor hashes per row.
const NoiseCase kNoiseCases[] = {{5, 96, 32}, {3, 1984, 64}, {4, 256, 256}};

// k / 8 threads per row, capped at 256: k = 96 gives 12, k = 1984 gives 248 and k = 256 gives 32.
std::uint32_t noise_block(std::uint32_t k) { return std::min<std::uint32_t>(k / 8, 256); }

struct Pairs {
  std::vector<std::uint16_t> pa, pb;
};
// Pair tables sized exactly k, for the fast noise kernels.
Pairs device_pairs(const Key& key, std::uint32_t k, std::uint32_t rank) {
  Pairs p{std::vector<std::uint16_t>(k), std::vector<std::uint16_t>(k)};
  launch("precompute_noise_A_pairs_kernel", dim3(ceil_div(ceil_div(k, 8), 256)), dim3(256), 0, p.pa.data(),
         p.pb.data(), k, rank, static_cast<const std::uint8_t*>(key.data()));
  return p;
}

TEST(GenerateKernels, NoisyAFromReferenceAndFastKernelsEqualsTheReference) {
  for (const NoiseCase c : kNoiseCases) {
    SCOPED_TRACE(c.k);
    const Key key = key_from(c.k + 1);
    const auto a = pseudo_random_bytes(std::size_t(c.rows) * c.k, c.rank);
    const auto expected = reference::noisy_a(a, noise_shape(c.rows, c.k, c.rank), key);
    const auto* key_ptr = static_cast<const std::uint8_t*>(key.data());

    std::vector<std::int8_t> slow(a.size(), 0);
    // One block per row of A, with rank + 64 bytes of dynamic shared memory.
    launch("generate_noise_A_kernel", dim3(c.rows), dim3(noise_block(c.k)), c.rank + 64,
           static_cast<const std::int8_t*>(a.data()), slow.data(), c.rows, c.k, c.rank, key_ptr);
    EXPECT_EQ(slow, expected);

    // The fast form reads the precomputed pairs instead of deriving them, and it must give the
    // same bytes as the slow form and the reference.
    const Pairs p = device_pairs(key, c.k, c.rank);
    std::vector<std::int8_t> fast(a.size(), 0);
    launch("generate_noise_A_fast_kernel", dim3(c.rows), dim3(noise_block(c.k)), c.rank + 64,
           static_cast<const std::int8_t*>(a.data()), fast.data(), c.rows, c.k, c.rank, key_ptr,
           static_cast<const std::uint16_t*>(p.pa.data()), static_cast<const std::uint16_t*>(p.pb.data()));
    EXPECT_EQ(fast, expected);
  }
}

TEST(GenerateKernels, TailFastNoiseEqualsTheNoiseOfTheTailMatrix) {
  struct Case {
    std::uint32_t tail_len, slot;
  };
  const NoiseCase shape{4, 1984, 64};
  const Key key = key_from(77);
  // Pair tables depend only on key, k and rank, so one set serves every tail case.
  const Pairs p = device_pairs(key, shape.k, shape.rank);
  // Slot 65 of tail_len 16 starts at 1040; the others reach the first and a later chunk.
  for (const Case c : {Case{16, 65}, Case{32, 0}, Case{1, 7000}, Case{4, 1983}}) {
    SCOPED_TRACE(c.slot);
    reference::TailValues values{};
    // Only the first tail_len values are drawn; the rest of values stay zero.
    const auto drawn = pseudo_random_bytes(c.tail_len, c.slot);
    std::copy(drawn.begin(), drawn.end(), values.begin());
    // Case {4, 1983} puts its run at 1983 * 4 = 7932, and it ends at 7936 = 4 * 1984, the last
    // byte of the matrix.
    const auto a = reference::tail_matrix(shape.rows, shape.k, c.tail_len, c.slot, values);
    const auto expected = reference::noisy_a(a, noise_shape(shape.rows, shape.k, shape.rank), key);
    // The kernel gets the tail values as a 32-byte buffer plus the slot and run length, never the
    // matrix itself.
    std::vector<std::uint8_t> tail_bytes(32, 0);
    std::copy(values.begin(), values.end(), tail_bytes.begin());
    std::vector<std::int8_t> out(a.size(), 0);
    // Its output must equal the reference noise applied to the full tail matrix.
    launch("generate_noise_A_tail_fast_kernel", dim3(shape.rows), dim3(noise_block(shape.k)), shape.rank + 64,
           out.data(), static_cast<const std::uint8_t*>(tail_bytes.data()), shape.rows, shape.k, shape.rank,
           static_cast<const std::uint8_t*>(key.data()), static_cast<const std::uint16_t*>(p.pa.data()),
           static_cast<const std::uint16_t*>(p.pb.data()), c.slot, c.tail_len);
    EXPECT_EQ(out, expected);
  }
}

TEST(GenerateKernels, NoisyBtEqualsTheReference) {
  for (const NoiseCase c : kNoiseCases) {
    SCOPED_TRACE(c.k);
    const Key seed = key_from(c.k + 2);
    // Filled with 0x11 so a byte the kernel skips would show. No A is passed: the output depends
    // only on shape and seed.
    std::vector<std::int8_t> bt(std::size_t(c.rows) * c.k, 0x11);
    launch("precompute_noise_B_t_kernel", dim3(c.rows), dim3(noise_block(c.k)), c.rank + 64, bt.data(), c.rows, c.k,
           c.rank, static_cast<const std::uint8_t*>(seed.data()));
    EXPECT_EQ(bt, reference::noisy_bt(noise_shape(c.rows, c.k, c.rank), seed));
  }
}

TEST(GenerateKernels, TailPatchMovesTheRun) {
  const std::uint32_t m = 4, k = 512, tail_len = 16;
  reference::TailValues values{};
  // Values run from -50 at i = 0 to 55 at i = 15, all distinct and within int8.
  for (std::uint32_t i = 0; i < tail_len; ++i) values[i] = static_cast<std::int8_t>(i * 7 - 50);
  std::vector<std::uint8_t> tail(32, 0);
  std::copy(values.begin(), values.end(), tail.begin());
  std::vector<std::int8_t> a(std::size_t(m) * k, 0);
  const auto patch = [&](std::int32_t previous, std::uint32_t slot) {
    // One thread per tail value, at most 32.
    launch("tail_a_patch_kernel", dim3(1), dim3(std::min(tail_len, 32u)), 0, a.data(),
           static_cast<const std::uint8_t*>(tail.data()), previous, slot, tail_len);
  };
  // previous -1 means there is no earlier run, so this patch only writes the run at slot 65 into a
  // zeroed A.
  patch(-1, 65);
  EXPECT_EQ(a, reference::tail_matrix(m, k, tail_len, 65, values));
  // Moving to slot 66 must both clear the run at 65 and write the new one, because A has to equal
  // a tail matrix with only slot 66 filled.
  patch(65, 66);
  EXPECT_EQ(a, reference::tail_matrix(m, k, tail_len, 66, values));
}

TEST(GenerateKernels, SnapshotCopiesTheHitTilesRows) {
  const std::uint32_t m = 48, k = 40;
  const auto a = pseudo_random_bytes(std::size_t(m) * k, 3);
  struct Case {
    std::uint32_t h, mode, row_start;
    std::vector<std::uint32_t> rows;
  };
  // Mode 0 expects h consecutive rows from row_start; the mode 1 cases list the rows the copy must
  // take.
  for (const Case& c : {Case{16, 0, 32, {}}, Case{2, 1, 21, {21, 29}}, Case{4, 1, 3, {3, 11, 11, 11}}}) {
    SCOPED_TRACE(c.h);
    std::vector<std::uint32_t> rows = c.rows;
    if (rows.empty()) {
      for (std::uint32_t r = 0; r < c.h; ++r) rows.push_back(c.row_start + r);
    }
    // The record's second word is the starting row; the expected rows here use only row_start, h
    // and mode.
    const std::uint32_t record[4] = {5, c.row_start, 64, 0};
    for (const std::int32_t flag : {1, 0}) {
      std::vector<std::int8_t> hit_rows(std::size_t(c.h) * k, 0x7F);
      // ceil(40 * 16 / 256) = 3 blocks for the mode 0 case. The flag is passed by address, so the
      // kernel reads it from memory.
      launch("snapshot_a_rows_kernel", dim3(ceil_div(std::uint64_t(k) * c.h, 256)), dim3(256), 0,
             static_cast<const std::int8_t*>(a.data()), hit_rows.data(), static_cast<const std::int32_t*>(&flag),
             static_cast<const std::uint32_t*>(record), k, c.h, c.mode);
      // With the flag clear nothing may be written, so every byte keeps 0x7F.
      if (flag == 0) {
        EXPECT_TRUE(std::all_of(hit_rows.begin(), hit_rows.end(), [](std::int8_t b) { return b == 0x7F; }));
        continue;
      }
      for (std::uint32_t r = 0; r < c.h; ++r) {
        // Row r of the snapshot must equal source row rows[r] of A.
        EXPECT_TRUE(std::equal(hit_rows.begin() + r * k, hit_rows.begin() + (r + 1) * k, a.begin() + rows[r] * k)) << r;
      }
    }
  }
}

}  // namespace
}  // namespace zk_pow::kernels_test
