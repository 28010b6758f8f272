// The slice products (packed, bytewise, tensor-core), the tile-XOR family,
// the accumulator fold, and the reference path over whole attempts.

#include "kernel_launch.hpp"

#include <zk_pow/reference/fingerprint.hpp>
#include <zk_pow/reference/product.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

namespace zk_pow::kernels_test {
namespace {

using reference::Fingerprint;
using reference::Shape;

// Host reference for one slice: entry (i, j) is the dot product of row i of A and row j of the
// transposed B over columns start to start + len, with both stored k bytes per row.
std::vector<std::int32_t> host_slice_product(const std::vector<std::int8_t>& a, const std::vector<std::int8_t>& bt,
                                             std::uint32_t m, std::uint32_t n, std::uint32_t k, std::uint32_t start,
                                             std::uint32_t len) {
  std::vector<std::int32_t> c(std::size_t(m) * n);
  for (std::uint32_t i = 0; i < m; ++i) {
    for (std::uint32_t j = 0; j < n; ++j) {
      c[std::size_t(i) * n + j] = static_cast<std::int32_t>(
          reference::dot_slice(std::span(a).subspan(std::size_t(i) * k, k), std::span(bt).subspan(std::size_t(j) * k, k),
                               start, start + len));
    }
  }
  return c;
}

std::vector<std::int32_t> plus(std::vector<std::int32_t> c, const std::vector<std::int32_t>& d) {
  // Adds through uint32, so sums that overflow wrap mod 2^32 instead of overflowing a signed int.
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::int32_t>(std::uint32_t(c[i]) + std::uint32_t(d[i]));
  return c;
}

void gemm(const char* kernel, const std::vector<std::int8_t>& a, const std::vector<std::int8_t>& bt,
          std::vector<std::int32_t>& c, std::uint32_t m, std::uint32_t n, std::uint32_t k, std::uint32_t start,
          std::uint32_t len) {
  const bool wmma = std::string_view(kernel) == "int8_wmma_gemm_accumulate_kernel";
  // The tensor-core form gets one 32-thread block per 16x16 tile of C plus 1024 shared bytes, so m
  // = 40 and n = 300 give a 19 x 3 grid. The other form gets one block per row with min(n, 256)
  // threads.
  const dim3 grid = wmma ? dim3(ceil_div(n, 16), ceil_div(m, 16)) : dim3(m);
  const dim3 block = wmma ? dim3(32) : dim3(std::min(n, 256u));
  launch(kernel, grid, block, wmma ? 1024 : 0, static_cast<const std::int8_t*>(a.data()),
         static_cast<const std::int8_t*>(bt.data()), c.data(), m, n, k, start, len);
}

TEST(ProductKernels, SliceProductsAddTheSameSums) {
  // m and n not multiples of 16 reach the edge guards of the tensor-core form.
  const std::uint32_t m = 40, n = 300, k = 160;
  const auto a = pseudo_random_bytes(std::size_t(m) * k, 1);
  const auto bt = pseudo_random_bytes(std::size_t(n) * k, 2);
  // C starts random, so each kernel must add its slice into C rather than overwrite it.
  const auto start_c = pseudo_random_bytes(std::size_t(m) * n * 4, 3);
  std::vector<std::int32_t> c0(std::size_t(m) * n);
  std::memcpy(c0.data(), start_c.data(), c0.size() * 4);
  struct Case {
    std::uint32_t start, len;
  };
  // Packed words (len a multiple of 4 at an aligned start), bytewise (len 30,
  // or a start that is not word aligned), and a length not a multiple of 16.
  for (const Case s : {Case{32, 64}, Case{0, 30}, Case{96, 64}, Case{2, 36}, Case{16, 48}}) {
    const auto expected = plus(c0, host_slice_product(a, bt, m, n, k, s.start, s.len));
    for (const char* kernel : {"int8_gemm_accumulate_kernel", "int8_wmma_gemm_accumulate_kernel"}) {
      SCOPED_TRACE(std::string(kernel) + " start " + std::to_string(s.start) + " len " + std::to_string(s.len));
      // Both kernels start from the same C and must reach the same sums.
      auto c = c0;
      gemm(kernel, a, bt, c, m, n, k, s.start, s.len);
      EXPECT_EQ(c, expected);
    }
  }
}

std::vector<Fingerprint> to_fingerprints(const std::vector<std::uint32_t>& words) {
  // 16 words per tile; words past the last full group of 16 are dropped.
  std::vector<Fingerprint> out(words.size() / 16);
  for (std::size_t t = 0; t < out.size(); ++t) std::copy_n(words.begin() + 16 * t, 16, out[t].begin());
  return out;
}

// The fold of one checkpoint into every tile's fingerprint, on the host.
std::vector<std::uint32_t> host_tile_xor_update(std::vector<std::uint32_t> fingerprints,
                                                const std::vector<std::int32_t>& c, const Shape& shape,
                                                std::uint32_t q) {
  auto f = to_fingerprints(fingerprints);
  // Each tile's fingerprint absorbs, at checkpoint q, the tile-XOR of C over that tile.
  for (std::uint64_t t = 0; t < f.size(); ++t) reference::fold(f[t], q, reference::tile_xor(c, shape, t));
  for (std::size_t t = 0; t < f.size(); ++t) std::copy(f[t].begin(), f[t].end(), fingerprints.begin() + 16 * t);
  return fingerprints;
}

struct TileXorLaunch {
  const char* kernel;
  std::uint32_t threads;  // for the 128x128 forms
};

void tile_xor(const TileXorLaunch& l, const std::vector<std::int32_t>& c, std::vector<std::uint32_t>& fingerprints,
              const Shape& s, std::uint32_t q) {
  const std::string_view kernel = l.kernel;
  const auto* c_ptr = static_cast<const std::int32_t*>(c.data());
  const auto tiles_n = u32(s.tiles_n());
  if (kernel == "tile_xor_update_128x128_vec4_kernel") {
    // One block per tile, with the thread count taken from the case.
    launch(kernel, dim3(u32(s.tile_count())), dim3(l.threads), 0, c_ptr, fingerprints.data(), u32(s.n), tiles_n, q);
  } else if (kernel == "tile_xor_update_128x128_vec4x4_kernel") {
    // The grid is tiles_n / 4 by tiles_m: 256 x 512 with 128 x 128 tiles has tiles_n 4 and tiles_m
    // 2, giving a 1 x 2 grid.
    launch(kernel, dim3(tiles_n / 4, u32(s.tiles_m())), dim3(l.threads), 0, c_ptr, fingerprints.data(), u32(s.n),
           tiles_n, q);
  } else {
    // The generic forms take the full shape and tile size, with one 256-thread block per tile.
    launch(kernel, dim3(u32(s.tile_count())), dim3(256), 0, c_ptr, fingerprints.data(), u32(s.m), u32(s.n), u32(s.h),
           u32(s.w), tiles_n, q);
  }
}

TEST(ProductKernels, TileXorKernelsFoldTheTileXorOfC) {
  struct Case {
    Shape shape;
    std::vector<TileXorLaunch> launches;
  };
  const std::vector<TileXorLaunch> generic = {{"tile_xor_update_kernel", 256}, {"tile_xor_update_vec4_kernel", 256}};
  // The 128x128 forms run only on the 128 x 128 case, at 128 to 1024 threads.
  std::vector<TileXorLaunch> all128 = generic;
  for (const std::uint32_t threads : {128u, 256u, 512u, 1024u}) {
    all128.push_back({"tile_xor_update_128x128_vec4_kernel", threads});
    all128.push_back({"tile_xor_update_128x128_vec4x4_kernel", threads});
  }
  const std::vector<Case> cases = {
      {Shape{.m = 48, .n = 64, .k = 32, .rank = 32, .h = 16, .w = 16}, generic},
      {Shape{.m = 24, .n = 36, .k = 32, .rank = 32, .h = 8, .w = 12}, generic},
      // n and w not multiples of 4: the bytewise member only.
      {Shape{.m = 14, .n = 30, .k = 32, .rank = 32, .h = 7, .w = 6}, {{"tile_xor_update_kernel", 256}}},
      {Shape{.m = 256, .n = 512, .k = 32, .rank = 32, .h = 128, .w = 128}, all128},
  };
  for (const Case& cs : cases) {
    const Shape& s = cs.shape;
    // C and the starting fingerprints are random, so every fingerprint word's result is compared.
    const auto bytes = pseudo_random_bytes(s.m * s.n * 4, s.n);
    std::vector<std::int32_t> c(s.m * s.n);
    std::memcpy(c.data(), bytes.data(), bytes.size());
    const auto start_bytes = pseudo_random_bytes(16 * s.tile_count() * 4, s.m);
    std::vector<std::uint32_t> start(16 * s.tile_count());
    std::memcpy(start.data(), start_bytes.data(), start_bytes.size());
    for (const std::uint32_t q : {0u, 21u}) {
      const auto expected = host_tile_xor_update(start, c, s, q);
      for (const TileXorLaunch& l : cs.launches) {
        SCOPED_TRACE(std::string(l.kernel) + " threads " + std::to_string(l.threads) + " tile " + std::to_string(s.h) +
                     "x" + std::to_string(s.w) + " q " + std::to_string(q));
        auto fingerprints = start;
        tile_xor(l, c, fingerprints, s, q);
        EXPECT_EQ(fingerprints, expected);
      }
    }
  }
}

TEST(ProductKernels, FinalizeFoldsAndClearsTheAccumulator) {
  const std::uint32_t tiles = 300;
  const auto acc_bytes = pseudo_random_bytes(tiles * 4, 8);
  std::vector<std::uint32_t> acc(tiles);
  std::memcpy(acc.data(), acc_bytes.data(), acc_bytes.size());
  const auto fp_bytes = pseudo_random_bytes(16 * tiles * 4, 9);
  std::vector<std::uint32_t> fingerprints(16 * tiles);
  std::memcpy(fingerprints.data(), fp_bytes.data(), fp_bytes.size());
  auto expected = fingerprints;
  const std::uint32_t q = 18;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    // Only word 2 of each tile changes, and afterwards the accumulators must be zero.
    expected[16 * t + 2] = std::rotl(expected[16 * t + 2], 13) ^ acc[t];
  }
  // ceil(300 / 256) = 2 blocks of 256 threads for 300 tiles.
  launch("finalize_tile_xor_accum_kernel", dim3(ceil_div(tiles, 256)), dim3(256), 0, acc.data(), fingerprints.data(),
         tiles, q);
  EXPECT_EQ(fingerprints, expected);
  EXPECT_EQ(acc, std::vector<std::uint32_t>(tiles, 0));
}

// Reset, then per checkpoint one product launch and one tile-XOR launch.
std::vector<Fingerprint> device_attempt(const char* gemm_kernel, const TileXorLaunch& xor_launch,
                                        const std::vector<std::int8_t>& a, const std::vector<std::int8_t>& bt,
                                        const Shape& s) {
  // Buffers start at 1 and the hit flag at 1, so the reset has to clear them.
  std::vector<std::int32_t> c(s.m * s.n, 1);
  std::vector<std::uint32_t> fingerprints(16 * s.tile_count(), 1), acc(s.tile_count(), 1);
  std::int32_t hit_flag = 1;
  // One reset covers the larger of C and the fingerprint words: 32 x 48 = 1536 entries against 16
  // x 6 = 96 words gives 6 blocks, capped at 4096.
  const std::uint64_t largest = std::max<std::uint64_t>(s.m * s.n, 16 * s.tile_count());
  launch("reset_buffers_kernel", dim3(std::min(ceil_div(largest, 256), 4096u)), dim3(256), 0, c.data(),
         fingerprints.data(), acc.data(), &hit_flag, u32(s.m * s.n), u32(16 * s.tile_count()), u32(s.tile_count()));
  for (std::uint32_t q = 0; q < s.checkpoint_count(); ++q) {
    // Checkpoint q adds the slice that starts at q * rank and is rank long, so with rank 32
    // checkpoint 3 covers columns 96 to 127. The tile-XOR then folds the running C.
    gemm(gemm_kernel, a, bt, c, u32(s.m), u32(s.n), u32(s.k), u32(q * s.rank), u32(s.rank));
    tile_xor(xor_launch, c, fingerprints, s, q);
  }
  return to_fingerprints(fingerprints);
}

TEST(ProductKernels, ReferencePathGivesTheAttemptsFingerprints) {
  struct Case {
    Shape shape;
    const char* gemm;
    TileXorLaunch xor_launch;
  };
  const Case cases[] = {
      // Q = 16 and Q = 32 with rank 32; rank 64 with Q = 5.
      {Shape{.m = 32, .n = 48, .k = 512, .rank = 32, .h = 16, .w = 16}, "int8_gemm_accumulate_kernel",
       {"tile_xor_update_vec4_kernel", 256}},
      {Shape{.m = 32, .n = 48, .k = 1024, .rank = 32, .h = 16, .w = 16}, "int8_gemm_accumulate_kernel",
       {"tile_xor_update_kernel", 256}},
      {Shape{.m = 32, .n = 48, .k = 1024, .rank = 32, .h = 16, .w = 16}, "int8_wmma_gemm_accumulate_kernel",
       {"tile_xor_update_vec4_kernel", 256}},
      {Shape{.m = 24, .n = 40, .k = 320, .rank = 64, .h = 8, .w = 8}, "int8_gemm_accumulate_kernel",
       {"tile_xor_update_vec4_kernel", 256}},
  };
  for (const Case& cs : cases) {
    const Shape& s = cs.shape;
    SCOPED_TRACE(std::string(cs.gemm) + " k " + std::to_string(s.k) + " rank " + std::to_string(s.rank));
    // A and B are seeded by k and k + 1, so they differ.
    const auto a = pseudo_random_bytes(s.m * s.k, s.k);
    const auto bt = pseudo_random_bytes(s.n * s.k, s.k + 1);
    // The device chain must reproduce the reference attempt fingerprints exactly.
    EXPECT_EQ(device_attempt(cs.gemm, cs.xor_launch, a, bt, s), reference::attempt_fingerprints(a, bt, s));
  }
}

}  // namespace
}  // namespace zk_pow::kernels_test
