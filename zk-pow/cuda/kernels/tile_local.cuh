#pragma once
// Tile-local products: each block computes its tiles' products over all
// checkpoints itself, with no C buffer, and writes their whole fingerprints.
// Fingerprints are the fold of every checkpoint, so they are right for any
// checkpoint count (for Q <= 16 slot q simply holds the XOR of checkpoint q).

#include "checkpoint_engine.cuh"

namespace quarn_cuda {

// Writes the U local fingerprints of a block whose tiles are first_tile,
// first_tile + 1, ...; local tiles at or beyond `valid` lie outside the matrix.
template <uint32_t U>
QUARN_DEVICE_INLINE void store_fingerprints(uint32_t* tile_fingerprints, const uint32_t (*local)[16],
                                            size_t first_tile, uint32_t valid) {
  for (uint32_t i = threadIdx.x; i < U * 16u; i += blockDim.x) {
    const uint32_t u = i >> 4;
    if (u < valid) tile_fingerprints[(first_tile + u) * 16u + (i & 15u)] = local[u][i & 15u];
  }
}

// Local tiles of width w from column col0 that start inside n.
QUARN_DEVICE_INLINE uint32_t tiles_inside(uint32_t n, uint32_t col0, uint32_t w, uint32_t count) {
  if (col0 >= n) return 0;
  const uint32_t inside = (n - col0 + w - 1u) / w;
  return inside < count ? inside : count;
}

}  // namespace quarn_cuda

// Parameters: a_noisy, bt_noisy, tile_fingerprints, m, n, k, rank, tiles_n.
// Grid (n/64, m/64), block 512; 64x64 tiles. One block per tile; each of the
// 16 warps keeps its 16x16 accumulator in registers over all checkpoints and
// stages its own operands; after each checkpoint the warps' XORs meet in
// warp_xor and the tile's slot q & 15 is folded. Writes all 16 words.
extern "C" __global__ void __launch_bounds__(512, 1) tile_local_wmma_64x64_kernel(const int8_t* a_noisy, const int8_t* bt_noisy,
                                                        uint32_t* tile_fingerprints, uint32_t m, uint32_t n,
                                                        uint32_t k, uint32_t rank, uint32_t tiles_n) {
  using namespace quarn_cuda;
  __shared__ __align__(32) int8_t stage[16][2 * stage_bytes(16)];
  __shared__ __align__(32) int32_t scratch[16][256];
  __shared__ uint32_t warp_xor[16];
  __shared__ uint32_t fingerprint[16];
  if (blockDim.x != 512 || rank == 0) return;
  const uint32_t warp = threadIdx.x >> 5;
  const uint32_t row0 = blockIdx.y * 64u + 16u * (warp >> 2);
  const uint32_t col0 = blockIdx.x * 64u + 16u * (warp & 3u);
  const GlobalRows a{a_noisy, k, row0, m};
  const GlobalRows b{bt_noisy, k, col0, n};
  if (threadIdx.x < 16) fingerprint[threadIdx.x] = 0;
  FragC acc;
  wmma::fill_fragment(acc, 0);
  const uint32_t checkpoints = k / rank;
  for (uint32_t q = 0; q < checkpoints; ++q) {
    warp_product(acc, a, b, q * rank, (q + 1u) * rank, stage[warp], stage[warp] + stage_bytes(16));
    const uint32_t x = fragment_xor(acc, scratch[warp], a.valid_from(0), b.valid_from(0));
    if ((threadIdx.x & 31u) == 0) warp_xor[warp] = x;
    __syncthreads();
    if (threadIdx.x == 0) {
      uint32_t tile_xor = 0;
      for (uint32_t v = 0; v < 16; ++v) tile_xor ^= warp_xor[v];
      fingerprint[q & 15u] = fold_word(fingerprint[q & 15u], tile_xor);
    }
    __syncthreads();
  }
  if (threadIdx.x < 16 && blockIdx.y * 64u < m && blockIdx.x * 64u < n) {
    tile_fingerprints[(size_t(blockIdx.y) * tiles_n + blockIdx.x) * 16u + threadIdx.x] = fingerprint[threadIdx.x];
  }
}

// Parameters: as tile_local_wmma_64x64_kernel. Grid (n/64, m/64), block 512,
// dynamic shared memory sizeof(EngineShared<4, 4, 16, 1>) = 20,576 bytes: the
// block stages each 64 x 32 step of both operands once, cooperatively, in
// dynamic shared memory, and all 16 warps read it. The kernel has no static
// shared memory, so the dynamic buffer starts the block's shared window and
// meets the 32-byte alignment of the fragment loads.
extern "C" __global__ void __launch_bounds__(512, 1) tile_local_wmma_64x64_staged_kernel(const int8_t* a_noisy, const int8_t* bt_noisy,
                                                               uint32_t* tile_fingerprints, uint32_t m, uint32_t n,
                                                               uint32_t k, uint32_t rank, uint32_t tiles_n) {
  using namespace quarn_cuda;
  using Shared = EngineShared<4, 4, 16, 1>;
  Shared& sh = *reinterpret_cast<Shared*>(shared_buf);
  if (blockDim.x != 512) return;
  const GlobalRows a{a_noisy, k, blockIdx.y * 64u, m};
  const GlobalRows b{bt_noisy, k, blockIdx.x * 64u, n};
  checkpoint_fingerprints(a, b, k, rank, sh);
  const uint32_t valid = (blockIdx.y * 64u < m) ? tiles_inside(n, blockIdx.x * 64u, 64, 1) : 0u;
  store_fingerprints<1>(tile_fingerprints, sh.fingerprint, size_t(blockIdx.y) * tiles_n + blockIdx.x, valid);
}

// Parameters: as tile_local_wmma_64x64_kernel. Grid (n/256, m/64), block 512;
// 64x64 tiles, four side by side per block: each staged step of the block's
// 64 rows of A serves all four tiles.
extern "C" __global__ void __launch_bounds__(512, 1) tile_local_wmma_64x256_reuse_a_kernel(const int8_t* a_noisy, const int8_t* bt_noisy,
                                                                 uint32_t* tile_fingerprints, uint32_t m,
                                                                 uint32_t n, uint32_t k, uint32_t rank,
                                                                 uint32_t tiles_n) {
  using namespace quarn_cuda;
  __shared__ EngineShared<4, 16, 16, 4> sh;
  if (blockDim.x != 512) return;
  const GlobalRows a{a_noisy, k, blockIdx.y * 64u, m};
  const GlobalRows b{bt_noisy, k, blockIdx.x * 256u, n};
  checkpoint_fingerprints(a, b, k, rank, sh);
  const uint32_t valid = (blockIdx.y * 64u < m) ? tiles_inside(n, blockIdx.x * 256u, 64, 4) : 0u;
  store_fingerprints<4>(tile_fingerprints, sh.fingerprint, size_t(blockIdx.y) * tiles_n + 4u * blockIdx.x, valid);
}

// Parameters: a_noisy, bt_noisy, tile_fingerprints, m, n, k, rank, h, w,
// tiles_n. Grid (n/256, m/64), block 512; tiles h x w with h and w multiples
// of 64, so a block's 64 x 256 strip covers parts of one or more tiles. The
// block folds each 64-column part from zero and XORs the 16 words into its
// tile's fingerprint with atomic XORs: tile_fingerprints must be zero before
// the launch (as the per-attempt reset leaves it).
extern "C" __global__ void __launch_bounds__(512, 1) tile_local_wmma_64x256_wide_b_kernel(const int8_t* a_noisy, const int8_t* bt_noisy,
                                                                uint32_t* tile_fingerprints, uint32_t m, uint32_t n,
                                                                uint32_t k, uint32_t rank, uint32_t h, uint32_t w,
                                                                uint32_t tiles_n) {
  using namespace quarn_cuda;
  __shared__ EngineShared<4, 16, 16, 4> sh;
  if (blockDim.x != 512 || h == 0 || w == 0) return;
  const uint32_t row0 = blockIdx.y * 64u;
  const uint32_t col0 = blockIdx.x * 256u;
  const GlobalRows a{a_noisy, k, row0, m};
  const GlobalRows b{bt_noisy, k, col0, n};
  checkpoint_fingerprints(a, b, k, rank, sh);
  if (row0 >= m) return;
  for (uint32_t i = threadIdx.x; i < 64u; i += blockDim.x) {
    const uint32_t part = i >> 4;
    const uint32_t col = col0 + 64u * part;
    if (col >= n) continue;
    const size_t tile = size_t(row0 / h) * tiles_n + col / w;
    atomicXor(tile_fingerprints + tile * 16u + (i & 15u), sh.fingerprint[part][i & 15u]);
  }
}

// Parameters: a_noisy, bt_noisy_0, bt_noisy_1, tile_fingerprints_0,
// tile_fingerprints_1, m, n, k, rank, tiles_n. Grid (n/64, m/64), block 512;
// 64x64 tiles. One left operand against two right operands: each staged step
// of A serves both products, and tile t's fingerprint against bt_noisy_i goes
// to tile_fingerprints_i.
extern "C" __global__ void __launch_bounds__(512, 1) batched_b_reuse_wmma_t2_64x64_kernel(const int8_t* a_noisy, const int8_t* bt_noisy_0,
                                                                const int8_t* bt_noisy_1,
                                                                uint32_t* tile_fingerprints_0,
                                                                uint32_t* tile_fingerprints_1, uint32_t m,
                                                                uint32_t n, uint32_t k, uint32_t rank,
                                                                uint32_t tiles_n) {
  using namespace quarn_cuda;
  __shared__ EngineShared<4, 8, 16, 2> sh;
  if (blockDim.x != 512) return;
  const uint32_t col0 = blockIdx.x * 64u;
  const GlobalRows a{a_noisy, k, blockIdx.y * 64u, m};
  const TwoGlobalRows b{GlobalRows{bt_noisy_0, k, col0, n}, GlobalRows{bt_noisy_1, k, col0, n}, 64};
  checkpoint_fingerprints(a, b, k, rank, sh);
  if (blockIdx.y * 64u >= m || col0 >= n) return;
  const size_t tile = size_t(blockIdx.y) * tiles_n + blockIdx.x;
  for (uint32_t i = threadIdx.x; i < 32u; i += blockDim.x) {
    uint32_t* out = (i < 16u) ? tile_fingerprints_0 : tile_fingerprints_1;
    out[tile * 16u + (i & 15u)] = sh.fingerprint[i >> 4][i & 15u];
  }
}

// Parameters: a_noisy, bt_noisy, c_acc, tile_fingerprints, m, n, k, slice
// start, slice length, w, tiles_n, checkpoint q. Grid (m/64, any), block a
// multiple of 32, dynamic shared memory 64 * round_up(slice length, 4) bytes;
// tiles 64 x w. Block (x, y) keeps the slice of rows 64x ... 64x + 63 of
// a_noisy in shared memory and walks the tiles y, y + gridDim.y, ... of its
// tile row: C += the slice product, and the XOR of each updated tile is folded
// into slot q & 15.
extern "C" __global__ void __launch_bounds__(1024, 1) int8_gemm_a_resident_xor_64xN_kernel(const int8_t* a_noisy, const int8_t* bt_noisy,
                                                                int32_t* c_acc, uint32_t* tile_fingerprints,
                                                                uint32_t m, uint32_t n, uint32_t k,
                                                                uint32_t slice_start, uint32_t slice_len,
                                                                uint32_t w, uint32_t tiles_n, uint32_t q) {
  using namespace quarn_cuda;
  __shared__ uint32_t warp_xor[32];
  if (w == 0) return;
  const uint32_t ld = (slice_len + 3u) & ~3u;
  const uint32_t row0 = blockIdx.x * 64u;
  int8_t* a_band = reinterpret_cast<int8_t*>(shared_buf);
  for (uint32_t i = threadIdx.x; i < 64u * ld; i += blockDim.x) {
    const uint32_t r = i / ld;
    const uint32_t c = i % ld;
    a_band[i] = (row0 + r < m && c < slice_len) ? a_noisy[size_t(row0 + r) * k + slice_start + c] : int8_t(0);
  }
  __syncthreads();
  const bool b_words = (k & 3u) == 0 && (slice_start & 3u) == 0 && (reinterpret_cast<uintptr_t>(bt_noisy) & 3u) == 0;
  for (uint32_t tc = blockIdx.y; tc < tiles_n; tc += gridDim.y) {
    uint32_t x = 0;
    for (uint32_t e = threadIdx.x; e < 64u * w; e += blockDim.x) {
      const uint32_t r = e / w;
      const uint32_t col = tc * w + e % w;
      if (row0 + r >= m || col >= n) continue;
      const int8_t* a_row = a_band + r * ld;
      const int8_t* b_row = bt_noisy + size_t(col) * k + slice_start;
      int32_t sum = 0;
      uint32_t c = 0;
      if (b_words) {
        for (; c + 4u <= slice_len; c += 4u) sum = dot4_s8(load_u32(a_row + c), load_u32(b_row + c), sum);
      }
      for (; c < slice_len; ++c) sum += int32_t(a_row[c]) * int32_t(b_row[c]);
      int32_t* cell = c_acc + size_t(row0 + r) * n + col;
      const int32_t v = int32_t(uint32_t(*cell) + uint32_t(sum));
      *cell = v;
      x ^= uint32_t(v);
    }
    x = block_xor_to_thread0(x, warp_xor);
    if (threadIdx.x == 0 && row0 < m) fold_into(tile_fingerprints, size_t(blockIdx.x) * tiles_n + tc, q, x);
  }
}
