#pragma once
// The tile XOR of C folded into each tile's fingerprint after a checkpoint,
// and the fold of a tile XOR accumulated elsewhere.

#include "common.cuh"

namespace quarn_cuda {

QUARN_DEVICE_INLINE uint32_t xor4(int4 v) { return uint32_t(v.x) ^ uint32_t(v.y) ^ uint32_t(v.z) ^ uint32_t(v.w); }

// XOR of tile (tr, tc) of an h x w contiguous tiling, this thread's share.
QUARN_DEVICE_INLINE uint32_t tile_xor_scalar_part(const int32_t* c_acc, uint32_t n, uint32_t h, uint32_t w,
                                                  size_t tr, size_t tc) {
  uint32_t x = 0;
  const size_t elements = size_t(h) * w;
  for (size_t e = threadIdx.x; e < elements; e += blockDim.x) {
    const size_t row = tr * h + e / w;
    const size_t col = tc * w + e % w;
    x ^= uint32_t(ld_global(c_acc + row * n + col));
  }
  return x;
}

// The same with 16-byte loads: w / 4 groups of four words per row.
QUARN_DEVICE_INLINE uint32_t tile_xor_vec4_part(const int32_t* c_acc, uint32_t n, uint32_t h, uint32_t w, size_t tr,
                                                size_t tc) {
  uint32_t x = 0;
  const uint32_t groups_per_row = w / 4u;
  const size_t groups = size_t(h) * groups_per_row;
  for (size_t g = threadIdx.x; g < groups; g += blockDim.x) {
    const size_t row = tr * h + g / groups_per_row;
    const size_t col = tc * w + 4u * (g % groups_per_row);
    x ^= xor4(ld_global(reinterpret_cast<const int4*>(c_acc + row * n + col)));
  }
  return x;
}

}  // namespace quarn_cuda

// Block t folds the XOR of tile t of C into fingerprint slot q AND 15.
extern "C" __global__ void tile_xor_update_kernel(const int32_t* c_acc, uint32_t* tile_fingerprints, uint32_t m,
                                                  uint32_t n, uint32_t h, uint32_t w, uint32_t tiles_n, uint32_t q) {
  using namespace quarn_cuda;
  __shared__ uint32_t warp_xor[32];
  if (h == 0 || w == 0 || tiles_n == 0) return;
  const size_t tile_count = size_t(m / h) * tiles_n;
  for (size_t t = blockIdx.x; t < tile_count; t += gridDim.x) {
    const uint32_t x = block_xor_to_thread0(tile_xor_scalar_part(c_acc, n, h, w, t / tiles_n, t % tiles_n), warp_xor);
    if (threadIdx.x == 0) fold_into(tile_fingerprints, t, q, x);
  }
}

// As tile_xor_update_kernel with 16-byte loads; falls back to word loads
// when n or w is not a multiple of 4.
extern "C" __global__ void tile_xor_update_vec4_kernel(const int32_t* c_acc, uint32_t* tile_fingerprints, uint32_t m,
                                                       uint32_t n, uint32_t h, uint32_t w, uint32_t tiles_n,
                                                       uint32_t q) {
  using namespace quarn_cuda;
  __shared__ uint32_t warp_xor[32];
  if (h == 0 || w == 0 || tiles_n == 0) return;
  const bool vec = (n & 3u) == 0 && (w & 3u) == 0 && (reinterpret_cast<uintptr_t>(c_acc) & 15u) == 0;
  const size_t tile_count = size_t(m / h) * tiles_n;
  for (size_t t = blockIdx.x; t < tile_count; t += gridDim.x) {
    const size_t tr = t / tiles_n;
    const size_t tc = t % tiles_n;
    const uint32_t part =
        vec ? tile_xor_vec4_part(c_acc, n, h, w, tr, tc) : tile_xor_scalar_part(c_acc, n, h, w, tr, tc);
    const uint32_t x = block_xor_to_thread0(part, warp_xor);
    if (threadIdx.x == 0) fold_into(tile_fingerprints, t, q, x);
  }
}

// 128 x 128 tiles: 4096 groups of four words per tile (32 per row).
extern "C" __global__ void __launch_bounds__(1024, 1) tile_xor_update_128x128_vec4_kernel(const int32_t* c_acc, uint32_t* tile_fingerprints,
                                                               uint32_t n, uint32_t tiles_n, uint32_t q) {
  using namespace quarn_cuda;
  __shared__ uint32_t warp_xor[32];
  const size_t t = blockIdx.x;
  const size_t row0 = (t / tiles_n) * 128u;
  const size_t col0 = (t % tiles_n) * 128u;
  uint32_t x = 0;
  for (uint32_t g = threadIdx.x; g < 4096u; g += blockDim.x) {
    const size_t row = row0 + (g >> 5);
    const size_t col = col0 + 4u * (g & 31u);
    x ^= xor4(ld_global(reinterpret_cast<const int4*>(c_acc + row * n + col)));
  }
  x = block_xor_to_thread0(x, warp_xor);
  if (threadIdx.x == 0) fold_into(tile_fingerprints, t, q, x);
}

// Four horizontally adjacent 128 x 128 tiles per block: block (x, y) folds
// tiles y * tiles_n + 4x + 0 ... 3.
extern "C" __global__ void __launch_bounds__(1024, 1) tile_xor_update_128x128_vec4x4_kernel(const int32_t* c_acc, uint32_t* tile_fingerprints,
                                                                 uint32_t n, uint32_t tiles_n, uint32_t q) {
  using namespace quarn_cuda;
  __shared__ uint32_t warp_xor[128];
  const size_t row0 = size_t(blockIdx.y) * 128u;
  const size_t col0 = size_t(blockIdx.x) * 512u;
  uint32_t x[4] = {0, 0, 0, 0};
  for (uint32_t g = threadIdx.x; g < 4096u; g += blockDim.x) {
    const int32_t* p = c_acc + (row0 + (g >> 5)) * n + col0 + 4u * (g & 31u);
QUARN_UNROLL
    for (int u = 0; u < 4; ++u) x[u] ^= xor4(ld_global(reinterpret_cast<const int4*>(p + 128 * u)));
  }
  const unsigned lane = threadIdx.x & 31u;
  const unsigned warp = threadIdx.x >> 5;
  const unsigned warps = (blockDim.x + 31u) >> 5;
QUARN_UNROLL
  for (int u = 0; u < 4; ++u) {
    const uint32_t v = warp_xor_all(x[u]);
    if (lane == 0) warp_xor[32 * u + warp] = v;
  }
  __syncthreads();
  if (warp == 0) {
    const size_t first_tile = size_t(blockIdx.y) * tiles_n + 4u * size_t(blockIdx.x);
QUARN_UNROLL
    for (int u = 0; u < 4; ++u) {
      const uint32_t v = warp_xor_all(lane < warps ? warp_xor[32 * u + lane] : 0u);
      if (lane == 0) fold_into(tile_fingerprints, first_tile + u, q, v);
    }
  }
}

// Thread t folds tile_xor_acc[t] into slot q AND 15 and clears it for the next checkpoint.
extern "C" __global__ void finalize_tile_xor_accum_kernel(uint32_t* tile_xor_acc, uint32_t* tile_fingerprints,
                                                          uint32_t tile_count, uint32_t q) {
  using namespace quarn_cuda;
  for (size_t t = global_thread_index(); t < tile_count; t += grid_thread_count()) {
    fold_into(tile_fingerprints, t, q, tile_xor_acc[t]);
    tile_xor_acc[t] = 0;
  }
}
