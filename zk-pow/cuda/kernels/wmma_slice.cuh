#pragma once
// One slice of the product on tensor cores, per 16x16 block of C: added to C,
// and in the fused forms its tile XOR folded or accumulated per tile.

#include "wmma_common.cuh"

namespace quarn_cuda {

// The slice product of the 16x16 block (row0, col0) by one warp with its own staging.
QUARN_DEVICE_INLINE void warp_slice_block(FragC& acc, const int8_t* a_noisy, const int8_t* bt_noisy, uint32_t m,
                                          uint32_t n, uint32_t k, uint32_t row0, uint32_t col0, uint32_t slice_start,
                                          uint32_t slice_len, int8_t* stage) {
  const GlobalRows a{a_noisy, k, row0, m};
  const GlobalRows b{bt_noisy, k, col0, n};
  wmma::fill_fragment(acc, 0);
  warp_product(acc, a, b, slice_start, slice_start + slice_len, stage, stage + stage_bytes(16));
}

// Shared memory of the one-warp slice kernels: the warp's staging and one
// 16x16 block of C.
struct WarpSliceShared {
  alignas(32) int8_t stage[2 * stage_bytes(16)];
  alignas(32) int32_t tile[256];
};

// The corner of a 16x16 block of C.
struct BlockCorner {
  uint32_t row0;
  uint32_t col0;
};

// warp_slice_block for the block of C at (blockIdx.y, blockIdx.x) in 16x16
// blocks; returns its corner.
QUARN_DEVICE_INLINE BlockCorner grid_slice_block(FragC& acc, const int8_t* a_noisy, const int8_t* bt_noisy, uint32_t m,
                                                 uint32_t n, uint32_t k, uint32_t slice_start, uint32_t slice_len,
                                                 int8_t* stage) {
  const BlockCorner at{blockIdx.y * 16u, blockIdx.x * 16u};
  warp_slice_block(acc, a_noisy, bt_noisy, m, n, k, at.row0, at.col0, slice_start, slice_len, stage);
  return at;
}

}  // namespace quarn_cuda

// C += the slice product, one warp per 16x16 block of C: grid (n/16, m/16),
// block 32.
extern "C" __global__ void int8_wmma_gemm_accumulate_kernel(const int8_t* a_noisy, const int8_t* bt_noisy,
                                                            int32_t* c_acc, uint32_t m, uint32_t n, uint32_t k,
                                                            uint32_t slice_start, uint32_t slice_len) {
  using namespace quarn_cuda;
  __shared__ WarpSliceShared sh;
  if (threadIdx.x >= 32) return;
  FragC acc;
  const BlockCorner at = grid_slice_block(acc, a_noisy, bt_noisy, m, n, k, slice_start, slice_len, sh.stage);
  add_block_to_c<false>(acc, sh.tile, c_acc, m, n, at.row0, at.col0);
}

// Parameters: a_noisy, bt_noisy, tile_fingerprints, m, n, k, slice start,
// slice length, tiles_n, checkpoint q. Grid (n/16, m/16), block 32; 16x16 tiles.
// The slice product alone (not added to C) is XORed and folded into word
// (tile * 16) | (q & 15): the tile's fingerprint when the slice is the whole
// of C, that is for a single checkpoint.
extern "C" __global__ void int8_wmma_gemm_tile_xor_kernel(const int8_t* a_noisy, const int8_t* bt_noisy,
                                                          uint32_t* tile_fingerprints, uint32_t m, uint32_t n,
                                                          uint32_t k, uint32_t slice_start, uint32_t slice_len,
                                                          uint32_t tiles_n, uint32_t q) {
  using namespace quarn_cuda;
  __shared__ WarpSliceShared sh;
  if (threadIdx.x >= 32) return;
  FragC acc;
  const BlockCorner at = grid_slice_block(acc, a_noisy, bt_noisy, m, n, k, slice_start, slice_len, sh.stage);
  const uint32_t x = fragment_xor(acc, sh.tile, limit16(m, at.row0), limit16(n, at.col0));
  if (threadIdx.x == 0) fold_into(tile_fingerprints, size_t(blockIdx.y) * tiles_n + blockIdx.x, q, x);
}

// Parameters: a_noisy, bt_noisy, c_acc, tile_fingerprints, m, n, k, slice
// start, slice length, tiles_n, checkpoint q. Grid (n/16, m/16), block 32;
// 16x16 tiles. C += the slice product; the XOR of the updated block is folded
// into the tile's slot q & 15 (what int8_gemm_accumulate_kernel followed by
// tile_xor_update_kernel computes).
extern "C" __global__ void int8_wmma_gemm_c_update_tile_xor_kernel(const int8_t* a_noisy, const int8_t* bt_noisy,
                                                                   int32_t* c_acc, uint32_t* tile_fingerprints,
                                                                   uint32_t m, uint32_t n, uint32_t k,
                                                                   uint32_t slice_start, uint32_t slice_len,
                                                                   uint32_t tiles_n, uint32_t q) {
  using namespace quarn_cuda;
  __shared__ WarpSliceShared sh;
  if (threadIdx.x >= 32) return;
  FragC acc;
  const BlockCorner at = grid_slice_block(acc, a_noisy, bt_noisy, m, n, k, slice_start, slice_len, sh.stage);
  const uint32_t x = add_block_to_c(acc, sh.tile, c_acc, m, n, at.row0, at.col0);
  if (threadIdx.x == 0) fold_into(tile_fingerprints, size_t(blockIdx.y) * tiles_n + blockIdx.x, q, x);
}

// Parameters: a_noisy, bt_noisy, c_acc, tile_xor_acc, m, n, k, slice start,
// slice length, h, w, tiles_n. Grid (n/16, m/16), block 32; h and w multiples
// of 16. C += the slice product; the XOR of each updated 16x16 block is
// atomically XORed into tile_xor_acc[(row / h) * tiles_n + column / w], which
// finalize_tile_xor_accum_kernel then folds.
extern "C" __global__ void int8_wmma_gemm_c_update_tile_xor_accum_kernel(
    const int8_t* a_noisy, const int8_t* bt_noisy, int32_t* c_acc, uint32_t* tile_xor_acc, uint32_t m, uint32_t n,
    uint32_t k, uint32_t slice_start, uint32_t slice_len, uint32_t h, uint32_t w, uint32_t tiles_n) {
  using namespace quarn_cuda;
  __shared__ WarpSliceShared sh;
  if (threadIdx.x >= 32 || h == 0 || w == 0) return;
  FragC acc;
  const BlockCorner at = grid_slice_block(acc, a_noisy, bt_noisy, m, n, k, slice_start, slice_len, sh.stage);
  const uint32_t x = add_block_to_c(acc, sh.tile, c_acc, m, n, at.row0, at.col0);
  if (threadIdx.x == 0) atomicXor(tile_xor_acc + size_t(at.row0 / h) * tiles_n + at.col0 / w, x);
}

// Parameters: a_noisy, bt_noisy, c_acc, tile_fingerprints, m, n, k, slice
// start, slice length, tiles_n, checkpoint q. Grid (n/32, m/32), block 128;
// 32x32 tiles. Warp v updates the 16x16 quarter (v / 2, v % 2) of the tile in
// C; the four quarter XORs meet in warp_xor and thread 0 folds the tile's slot.
extern "C" __global__ void int8_wmma_gemm_c_update_tile32_xor_kernel(const int8_t* a_noisy, const int8_t* bt_noisy,
                                                                     int32_t* c_acc, uint32_t* tile_fingerprints,
                                                                     uint32_t m, uint32_t n, uint32_t k,
                                                                     uint32_t slice_start, uint32_t slice_len,
                                                                     uint32_t tiles_n, uint32_t q) {
  using namespace quarn_cuda;
  __shared__ __align__(32) int8_t stage[4][2 * stage_bytes(16)];
  __shared__ __align__(32) int32_t delta_tile[4][256];
  __shared__ uint32_t warp_xor[4];
  if (blockDim.x != 128) return;
  const uint32_t warp = threadIdx.x >> 5;
  const uint32_t row0 = blockIdx.y * 32u + 16u * (warp >> 1);
  const uint32_t col0 = blockIdx.x * 32u + 16u * (warp & 1u);
  FragC acc;
  warp_slice_block(acc, a_noisy, bt_noisy, m, n, k, row0, col0, slice_start, slice_len, stage[warp]);
  const uint32_t x = add_block_to_c(acc, delta_tile[warp], c_acc, m, n, row0, col0);
  if ((threadIdx.x & 31u) == 0) warp_xor[warp] = x;
  __syncthreads();
  if (threadIdx.x == 0) {
    const uint32_t tile_xor = warp_xor[0] ^ warp_xor[1] ^ warp_xor[2] ^ warp_xor[3];
    fold_into(tile_fingerprints, size_t(blockIdx.y) * tiles_n + blockIdx.x, q, tile_xor);
  }
}

// Parameters: a_noisy, bt_noisy, c_acc, tile_xor_acc, m, n, k, slice start,
// slice length, h, w, tiles_n. Grid (n/64, m/64), block 512 (16 warps, warp v
// on the 16x16 block (v / 4, v % 4) of the 64x64 block); h and w multiples of
// 16. C += the slice product; the XOR of the updated block goes into
// tile_xor_acc[(row / h) * tiles_n + column / w] with atomic XORs: one per
// block when the 64x64 block lies in one tile (h, w multiples of 64), else one
// per warp. finalize_tile_xor_accum_kernel folds the accumulator.
extern "C" __global__ void __launch_bounds__(512, 1) int8_wmma_gemm_c_update_xor_64x64_kernel(const int8_t* a_noisy, const int8_t* bt_noisy,
                                                                    int32_t* c_acc, uint32_t* tile_xor_acc,
                                                                    uint32_t m, uint32_t n, uint32_t k,
                                                                    uint32_t slice_start, uint32_t slice_len,
                                                                    uint32_t h, uint32_t w, uint32_t tiles_n) {
  using namespace quarn_cuda;
  __shared__ __align__(32) int8_t stage_a[stage_bytes(64)];
  __shared__ __align__(32) int8_t stage_b[stage_bytes(64)];
  __shared__ __align__(32) int32_t delta_tile[16][256];
  __shared__ uint32_t warp_xor[16];
  if (blockDim.x != 512 || h == 0 || w == 0) return;
  const uint32_t warp = threadIdx.x >> 5;
  const uint32_t block_row = blockIdx.y * 64u;
  const uint32_t block_col = blockIdx.x * 64u;
  const GlobalRows a{a_noisy, k, block_row, m};
  const GlobalRows b{bt_noisy, k, block_col, n};
  FragC acc[1];
  wmma::fill_fragment(acc[0], 0);
  block_product<4, 4, 16>(acc, a, b, slice_start, slice_start + slice_len, stage_a, stage_b);
  const uint32_t row0 = block_row + 16u * (warp >> 2);
  const uint32_t col0 = block_col + 16u * (warp & 3u);
  const uint32_t x = add_block_to_c(acc[0], delta_tile[warp], c_acc, m, n, row0, col0);
  const bool one_tile = h % 64u == 0 && w % 64u == 0;
  if (!one_tile) {
    if ((threadIdx.x & 31u) == 0 && row0 < m && col0 < n) atomicXor(tile_xor_acc + size_t(row0 / h) * tiles_n + col0 / w, x);
    return;
  }
  if ((threadIdx.x & 31u) == 0) warp_xor[warp] = x;
  __syncthreads();
  if (threadIdx.x == 0 && block_row < m && block_col < n) {
    uint32_t block_xor = 0;
    for (uint32_t v = 0; v < 16; ++v) block_xor ^= warp_xor[v];
    atomicXor(tile_xor_acc + size_t(block_row / h) * tiles_n + block_col / w, block_xor);
  }
}
