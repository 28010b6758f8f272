#pragma once
// The launch record of the warp-MMA K-checkpoint kernels (Ampere, Ada and the
// Hopper warp-MMA variant), passed by value as the kernel's only argument, and
// its geometry. Plain data: the host entry points fill it, the device reads it.

#include <cstdint>

namespace quarn_cuda::kcheckpoint {

// Block tile of C, K step and threads of the warp-MMA kernels.
inline constexpr int kBlockM = 256;
inline constexpr int kBlockN = 128;
inline constexpr int kStepK = 64;
inline constexpr int kThreads = 256;
inline constexpr int kStages = 3;
// One stage holds 256 rows of A and 128 rows of Bt, 64 bytes each.
inline constexpr int kStageBytes = (kBlockM + kBlockN) * kStepK;
inline constexpr int kSharedBytes = kStages * kStageBytes;  // 73728
static_assert(kSharedBytes == 73728, "the launch asks for 73728 bytes");

// A thread copies 16 bytes of a 64-byte row per copy; a warp covers 8 rows,
// and each warp walks its own band of rows, 8 rows per iteration.
inline constexpr int kRowsPerWarpCopy = 8;
inline constexpr int kIterationsA = kBlockM / (kThreads / 4);  // 4
inline constexpr int kIterationsB = kBlockN / (kThreads / 4);  // 2

// Pointer increments (bytes) of one operand's copy iterator: between the
// copies of one K step (strided), from the last copy of a K step to the first
// of the next (next_tile), and the K step itself (advance).
struct TileIteratorParams {
  std::int64_t stride = 0;
  std::int64_t inc_strided = 0;
  std::int64_t inc_next = 0;
  std::int64_t inc_advance = 0;
};

struct WarpMmaParams {
  std::int32_t m = 0;
  std::int32_t n = 0;
  std::int32_t gemm_k = 0;
  std::int32_t grid_m = 0;
  std::int32_t grid_n = 0;
  std::int32_t grid_k = 0;
  TileIteratorParams a_iter;
  TileIteratorParams b_iter;
  const std::int8_t* a = nullptr;
  const std::int8_t* b = nullptr;
  std::uint32_t* fingerprints = nullptr;
  std::int32_t tiles_n = 0;
  std::int32_t rank = 0;
  std::int32_t reserved = 0;
  std::int32_t h = 0;
  std::int32_t w = 0;
};

inline constexpr TileIteratorParams make_iterator_params(std::int64_t lda, int iterations) {
  return TileIteratorParams{lda, kRowsPerWarpCopy * lda, kStepK - (iterations - 1) * kRowsPerWarpCopy * lda, kStepK};
}

// A and Bt start k_begin bytes into their rows.
inline WarpMmaParams make_warp_mma_params(const std::int8_t* a, const std::int8_t* bt, std::uint32_t* fingerprints,
                                          int m, int n, int lda, int k_begin, int gemm_k, int rank, int tiles_n, int h,
                                          int w) {
  WarpMmaParams p;
  p.m = m;
  p.n = n;
  p.gemm_k = gemm_k;
  p.grid_m = (m + kBlockM - 1) / kBlockM;
  p.grid_n = (n + kBlockN - 1) / kBlockN;
  p.grid_k = 1;
  p.a_iter = make_iterator_params(lda, kIterationsA);
  p.b_iter = make_iterator_params(lda, kIterationsB);
  p.a = a + k_begin;
  p.b = bt + k_begin;
  p.fingerprints = fingerprints;
  p.tiles_n = tiles_n;
  p.rank = rank;
  p.reserved = 0;
  p.h = h;
  p.w = w;
  return p;
}

}  // namespace quarn_cuda::kcheckpoint
