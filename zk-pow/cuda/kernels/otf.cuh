#pragma once
// Fused attempts: the noisy A is formed on the fly from A (or the tail run),
// the left factor of A and the pair tables, multiplied with bt_noisy on
// tensor cores tile by tile over all checkpoints, and each finished tile's
// fingerprint is stored and tested against the share target like
// jackpot_pow_kernel does (contiguous tiling). tile_fingerprints gets all 16
// words of every tile; hit_flag must be zero before the launch.

#include "checkpoint_engine.cuh"
#include "jackpot.cuh"
#include "noise.cuh"

namespace quarn_cuda {

// The raw A: a dense m x k matrix, or (dense null) zero except the tail run.
struct RawA {
  const int8_t* dense;
  const uint8_t* tail;
  uint64_t tail_first;
  uint32_t tail_len;
  uint32_t k;

  QUARN_DEVICE_INLINE int8_t value(uint32_t row, uint32_t col) const {
    const uint64_t f = uint64_t(row) * k + col;
    if (dense != nullptr) return dense[f];
    return (f >= tail_first && f - tail_first < tail_len) ? int8_t(tail[f - tail_first]) : int8_t(0);
  }
};

QUARN_DEVICE_INLINE RawA dense_a(const int8_t* a_matrix, uint32_t k) { return RawA{a_matrix, nullptr, 0, 0, k}; }

QUARN_DEVICE_INLINE RawA tail_a(const uint8_t* tail_bytes, uint32_t tail_index, uint32_t tail_len, uint32_t k) {
  if (!valid_tail_len(tail_len)) return RawA{nullptr, tail_bytes, 0, 0, k};
  return RawA{nullptr, tail_bytes, tail_offset(tail_index, tail_len), tail_len, k};
}

// Rows [row0, row0 + R) of a_noisy computed on the fly: raw + L[pa[c]] - L[pb[c]],
// with the left-factor row of local row r at left + r * left_ld.
struct NoisyARows {
  RawA raw;
  const int8_t* left;
  uint32_t left_ld;
  const uint16_t* pa;
  const uint16_t* pb;
  uint32_t row0;
  uint32_t rows;

  QUARN_DEVICE_INLINE bool row_valid(uint32_t r) const { return row0 + r < rows; }
  QUARN_DEVICE_INLINE uint32_t valid_from(uint32_t r0) const { return limit16(rows, row0 + r0); }

  QUARN_DEVICE_INLINE uint64_t load8(uint32_t r, uint32_t col, uint32_t col_end) const {
    if (!row_valid(r)) return 0;
    const int8_t* l = left + size_t(r) * left_ld;
    uint64_t v = 0;
    for (uint32_t j = 0; j < 8u && col + j < col_end; ++j) {
      const uint32_t c = col + j;
      v |= uint64_t(uint8_t(noisy_byte(raw.value(row0 + r, c), l, pa[c], pb[c]))) << (8 * j);
    }
    return v;
  }
};

// Left-factor rows [row0, row0 + R) below m ("A_tensor") into `rows_out`,
// rank bytes each (16-byte aligned), one hash per thread and group. Callers
// follow it with a barrier.
template <uint32_t R>
QUARN_DEVICE_INLINE void fill_left_rows(int8_t* rows_out, const uint32_t key[8], uint32_t row0, uint32_t m,
                                        uint32_t rank) {
  const uint32_t groups = rank >> 5;
  for (uint32_t i = threadIdx.x; i < R * groups; i += blockDim.x) {
    const uint32_t r = i / groups;
    const uint32_t g = i % groups;
    if (row0 + r >= m) continue;
    uint32_t w[8];
    left_group(key, row0 + r, rank, g, NOISE_TAG_A0, w);
    store_group32(reinterpret_cast<uint8_t*>(rows_out) + size_t(r) * rank + 32u * g, w);
  }
}

struct JackpotOut {
  uint32_t key[8];
  uint32_t target[8];
  int32_t* hit_flag;
  uint32_t* hit_record;
  uint32_t* tile_fingerprints;
  uint32_t tiles_n;
};

QUARN_DEVICE_INLINE JackpotOut jackpot_out(const uint8_t* attempt_key, const uint8_t* target_bound,
                                           int32_t* hit_flag, uint32_t* hit_record, uint32_t* tile_fingerprints,
                                           uint32_t tiles_n) {
  JackpotOut out;
  load_key(attempt_key, out.key);
  load_key(target_bound, out.target);
  out.hit_flag = hit_flag;
  out.hit_record = hit_record;
  out.tile_fingerprints = tile_fingerprints;
  out.tiles_n = tiles_n;
  return out;
}

// Stores the fingerprints of `count` finished tiles first_tile, first_tile + 1, ...
// (h x w each) and runs the jackpot test on each.
QUARN_DEVICE_INLINE void finish_tiles(const JackpotOut& out, const uint32_t (*fingerprints)[16], uint32_t count,
                                      uint32_t first_tile, uint32_t h, uint32_t w) {
  for (uint32_t i = threadIdx.x; i < count * 16u; i += blockDim.x) {
    out.tile_fingerprints[(size_t(first_tile) + (i >> 4)) * 16u + (i & 15u)] = fingerprints[i >> 4][i & 15u];
  }
  for (uint32_t u = threadIdx.x; u < count; u += blockDim.x) {
    jackpot_tile(fingerprints[u], out.key, out.target, out.hit_flag, out.hit_record, first_tile + u, h, w,
                 out.tiles_n, 0);
  }
}

// Tiles of width w made of 16-column parts: tile u is the XOR of parts
// u w / 16 ... (u + 1) w / 16 - 1. Ends with a barrier.
template <uint32_t P>
QUARN_DEVICE_INLINE void combine_parts(const uint32_t (*parts)[16], uint32_t (*tiles)[16], uint32_t w) {
  const uint32_t per = w / 16u;
  const uint32_t count = P / per;
  for (uint32_t i = threadIdx.x; i < count * 16u; i += blockDim.x) {
    const uint32_t u = i >> 4;
    uint32_t v = 0;
    for (uint32_t p = 0; p < per; ++p) v ^= parts[u * per + p][i & 15u];
    tiles[u][i & 15u] = v;
  }
  __syncthreads();
}

// A 64-row strip of 16 FN columns from (row0, col0) with tiles 64 x w (w a
// multiple of 16 dividing 16 FN): fingerprints, stores and jackpot tests.
template <uint32_t FN>
QUARN_DEVICE_INLINE void otf_strip(const NoisyARows& a, const int8_t* bt_noisy, uint32_t n, uint32_t k,
                                   uint32_t rank, uint32_t w, const JackpotOut& out,
                                   EngineShared<4, FN, 16, FN>& sh, uint32_t (*tiles)[16]) {
  const uint32_t col0 = blockIdx.x * 16u * FN;
  const GlobalRows b{bt_noisy, k, col0, n};
  checkpoint_fingerprints(a, b, k, rank, sh);
  combine_parts<FN>(sh.fingerprint, tiles, w);
  if (a.row0 >= a.rows || col0 >= n) return;
  const uint32_t per_strip = 16u * FN / w;
  const uint32_t inside = (n - col0 + w - 1u) / w;
  finish_tiles(out, tiles, inside < per_strip ? inside : per_strip,
               (a.row0 / 64u) * out.tiles_n + col0 / w, 64, w);
}

// Block row blockIdx.y of a_noisy (R rows) from the dense A, its left-factor
// rows hashed by the block into dynamic shared memory. Ends with a barrier.
template <uint32_t R>
QUARN_DEVICE_INLINE NoisyARows shared_left_a(const int8_t* a_matrix, const uint16_t* pa, const uint16_t* pb,
                                             const JackpotOut& out, uint32_t m, uint32_t k, uint32_t rank) {
  const uint32_t row0 = blockIdx.y * R;
  int8_t* left = reinterpret_cast<int8_t*>(shared_buf);
  fill_left_rows<R>(left, out.key, row0, m, rank);
  __syncthreads();
  return NoisyARows{dense_a(a_matrix, k), left, rank, pa, pb, row0, m};
}

// Rows [row0, row0 + 64) of a_noisy with the left factor read from the global table.
QUARN_DEVICE_INLINE NoisyARows global_left_a(const RawA& raw, const int8_t* eal_rows, const uint16_t* pa,
                                             const uint16_t* pb, uint32_t row0, uint32_t m, uint32_t rank) {
  return NoisyARows{raw, eal_rows + size_t(row0) * rank, rank, pa, pb, row0, m};
}

// The global-table fused kernels: block row blockIdx.y (64 rows) times the
// block's strip of 16 FN columns, tiles 64 x w.
template <uint32_t FN>
QUARN_DEVICE_INLINE void global_eal_strip(const RawA& raw, const int8_t* bt_noisy, const uint16_t* pa,
                                          const uint16_t* pb, const int8_t* eal_rows, const JackpotOut& out,
                                          uint32_t m, uint32_t n, uint32_t k, uint32_t rank, uint32_t w,
                                          EngineShared<4, FN, 16, FN>& sh, uint32_t (*tiles)[16]) {
  const NoisyARows a = global_left_a(raw, eal_rows, pa, pb, blockIdx.y * 64u, m, rank);
  otf_strip<FN>(a, bt_noisy, n, k, rank, w, out, sh, tiles);
}

}  // namespace quarn_cuda

// Parameters: a_matrix, bt_noisy, noise_pair_a, noise_pair_b, attempt_key,
// target_bound, hit_flag, hit_record, tile_fingerprints, m, n, k, rank,
// tiles_n. Grid (n/16, m/16), block 32, dynamic shared memory 16 * rank;
// 16x16 tiles. The warp hashes its 16 left-factor rows into shared memory,
// forms its rows of a_noisy step by step and keeps one accumulator.
extern "C" __global__ void otf_a_noise_wmma_16x16_jackpot_kernel(
    const int8_t* a_matrix, const int8_t* bt_noisy, const uint16_t* noise_pair_a, const uint16_t* noise_pair_b,
    const uint8_t* attempt_key, const uint8_t* target_bound, int32_t* hit_flag, uint32_t* hit_record,
    uint32_t* tile_fingerprints, uint32_t m, uint32_t n, uint32_t k, uint32_t rank, uint32_t tiles_n) {
  using namespace quarn_cuda;
  __shared__ EngineShared<1, 1, 1, 1> sh;
  if (blockDim.x != 32) return;
  const JackpotOut out = jackpot_out(attempt_key, target_bound, hit_flag, hit_record, tile_fingerprints, tiles_n);
  const uint32_t col0 = blockIdx.x * 16u;
  const NoisyARows a = shared_left_a<16>(a_matrix, noise_pair_a, noise_pair_b, out, m, k, rank);
  const GlobalRows b{bt_noisy, k, col0, n};
  checkpoint_fingerprints(a, b, k, rank, sh);
  if (a.row0 >= m || col0 >= n) return;
  finish_tiles(out, sh.fingerprint, 1, blockIdx.y * tiles_n + blockIdx.x, 16, 16);
}

// Parameters: as otf_a_noise_wmma_16x16_jackpot_kernel. Grid (n/64, m/64),
// block 512, dynamic shared memory 64 * rank; 64x64 tiles, one per block:
// the block hashes the tile's 64 left-factor rows itself.
extern "C" __global__ void __launch_bounds__(512, 1) otf_a_noise_wmma_64x64_jackpot_kernel(
    const int8_t* a_matrix, const int8_t* bt_noisy, const uint16_t* noise_pair_a, const uint16_t* noise_pair_b,
    const uint8_t* attempt_key, const uint8_t* target_bound, int32_t* hit_flag, uint32_t* hit_record,
    uint32_t* tile_fingerprints, uint32_t m, uint32_t n, uint32_t k, uint32_t rank, uint32_t tiles_n) {
  using namespace quarn_cuda;
  __shared__ EngineShared<4, 4, 16, 4> sh;
  __shared__ uint32_t tiles[1][16];
  if (blockDim.x != 512) return;
  const JackpotOut out = jackpot_out(attempt_key, target_bound, hit_flag, hit_record, tile_fingerprints, tiles_n);
  const NoisyARows a = shared_left_a<64>(a_matrix, noise_pair_a, noise_pair_b, out, m, k, rank);
  otf_strip<4>(a, bt_noisy, n, k, rank, 64, out, sh, tiles);
}

// Parameters: as otf_a_noise_wmma_16x16_jackpot_kernel. Grid (any, m/64),
// block 512, dynamic shared memory 64 * rank; 64x64 tiles. Block (x, y)
// hashes the left-factor rows of tile row y once, keeps them in shared
// memory, and walks the tiles x, x + gridDim.x, ... of that row.
extern "C" __global__ void __launch_bounds__(512, 1) otf_a_noise_cached_eal_wmma_64x64_jackpot_kernel(
    const int8_t* a_matrix, const int8_t* bt_noisy, const uint16_t* noise_pair_a, const uint16_t* noise_pair_b,
    const uint8_t* attempt_key, const uint8_t* target_bound, int32_t* hit_flag, uint32_t* hit_record,
    uint32_t* tile_fingerprints, uint32_t m, uint32_t n, uint32_t k, uint32_t rank, uint32_t tiles_n) {
  using namespace quarn_cuda;
  __shared__ EngineShared<4, 4, 16, 1> sh;
  if (blockDim.x != 512) return;
  const JackpotOut out = jackpot_out(attempt_key, target_bound, hit_flag, hit_record, tile_fingerprints, tiles_n);
  const NoisyARows a = shared_left_a<64>(a_matrix, noise_pair_a, noise_pair_b, out, m, k, rank);
  for (uint32_t tc = blockIdx.x; tc < tiles_n; tc += gridDim.x) {
    const GlobalRows b{bt_noisy, k, tc * 64u, n};
    checkpoint_fingerprints(a, b, k, rank, sh);
    if (a.row0 < m) finish_tiles(out, sh.fingerprint, 1, blockIdx.y * tiles_n + tc, 64, 64);
    __syncthreads();
  }
}

// Parameters: eal_rows (m x rank signed bytes), m, rank, key (attempt_key).
// Grid ceil(m/64), block any: block b writes rows 64b ... 64b + 63 of the
// left factor of A ("A_tensor"), row i at eal_rows + i * rank, for the
// global-table fused kernels.
extern "C" __global__ void precompute_eal_row_tiles_64_kernel(int8_t* eal_rows, uint32_t m, uint32_t rank,
                                                              const uint8_t* key) {
  using namespace quarn_cuda;
  uint32_t kw[8];
  load_key(key, kw);
  for (uint32_t row0 = blockIdx.x * 64u; row0 < m; row0 += gridDim.x * 64u) {
    fill_left_rows<64>(eal_rows + size_t(row0) * rank, kw, row0, m, rank);
  }
}

// Parameters: a_matrix, bt_noisy, noise_pair_a, noise_pair_b, eal_rows
// (from precompute_eal_row_tiles_64_kernel), attempt_key, target_bound,
// hit_flag, hit_record, tile_fingerprints, m, n, k, rank, tiles_n. Grid
// (n/64, m/64), block 512; 64x64 tiles, one per block, left factor read from
// the global table.
extern "C" __global__ void __launch_bounds__(512, 1) otf_a_noise_global_eal_wmma_64x64_jackpot_kernel(
    const int8_t* a_matrix, const int8_t* bt_noisy, const uint16_t* noise_pair_a, const uint16_t* noise_pair_b,
    const int8_t* eal_rows, const uint8_t* attempt_key, const uint8_t* target_bound, int32_t* hit_flag,
    uint32_t* hit_record, uint32_t* tile_fingerprints, uint32_t m, uint32_t n, uint32_t k, uint32_t rank,
    uint32_t tiles_n) {
  using namespace quarn_cuda;
  __shared__ EngineShared<4, 4, 16, 4> sh;
  __shared__ uint32_t tiles[1][16];
  if (blockDim.x != 512) return;
  const JackpotOut out = jackpot_out(attempt_key, target_bound, hit_flag, hit_record, tile_fingerprints, tiles_n);
  global_eal_strip<4>(dense_a(a_matrix, k), bt_noisy, noise_pair_a, noise_pair_b, eal_rows, out, m, n, k, rank,
                      64, sh, tiles);
}

// Parameters: as otf_a_noise_global_eal_wmma_64x64_jackpot_kernel with the
// tile width w after rank: ..., m, n, k, rank, w, tiles_n. Grid (n/256, m/64),
// block 512; tiles 64 x w, w a multiple of 16 dividing 256 (four 64x64 tiles
// per block for w = 64), all sharing each staged step of A.
extern "C" __global__ void __launch_bounds__(512, 1) otf_a_noise_global_eal_wmma_64x256_jackpot_kernel(
    const int8_t* a_matrix, const int8_t* bt_noisy, const uint16_t* noise_pair_a, const uint16_t* noise_pair_b,
    const int8_t* eal_rows, const uint8_t* attempt_key, const uint8_t* target_bound, int32_t* hit_flag,
    uint32_t* hit_record, uint32_t* tile_fingerprints, uint32_t m, uint32_t n, uint32_t k, uint32_t rank, uint32_t w,
    uint32_t tiles_n) {
  using namespace quarn_cuda;
  __shared__ EngineShared<4, 16, 16, 16> sh;
  __shared__ uint32_t tiles[16][16];
  if (blockDim.x != 512 || w == 0 || w % 16u != 0 || 256u % w != 0) return;
  const JackpotOut out = jackpot_out(attempt_key, target_bound, hit_flag, hit_record, tile_fingerprints, tiles_n);
  global_eal_strip<16>(dense_a(a_matrix, k), bt_noisy, noise_pair_a, noise_pair_b, eal_rows, out, m, n, k, rank,
                       w, sh, tiles);
}

// Parameters: as otf_a_noise_global_eal_wmma_64x64_jackpot_kernel. Grid
// (n/256, m/64), block 512; 64x256 tiles, one full tile per block.
extern "C" __global__ void __launch_bounds__(512, 1) otf_a_noise_global_eal_wmma_64x256_full_jackpot_kernel(
    const int8_t* a_matrix, const int8_t* bt_noisy, const uint16_t* noise_pair_a, const uint16_t* noise_pair_b,
    const int8_t* eal_rows, const uint8_t* attempt_key, const uint8_t* target_bound, int32_t* hit_flag,
    uint32_t* hit_record, uint32_t* tile_fingerprints, uint32_t m, uint32_t n, uint32_t k, uint32_t rank,
    uint32_t tiles_n) {
  using namespace quarn_cuda;
  __shared__ EngineShared<4, 16, 16, 16> sh;
  __shared__ uint32_t tiles[1][16];
  if (blockDim.x != 512) return;
  const JackpotOut out = jackpot_out(attempt_key, target_bound, hit_flag, hit_record, tile_fingerprints, tiles_n);
  global_eal_strip<16>(dense_a(a_matrix, k), bt_noisy, noise_pair_a, noise_pair_b, eal_rows, out, m, n, k, rank,
                       256, sh, tiles);
}

// Parameters: bt_noisy, tail_bytes, noise_pair_a, noise_pair_b, eal_rows,
// attempt_key, target_bound, hit_flag, hit_record, tile_fingerprints, m, n,
// k, rank, tiles_n, tail_index, tail_len. As
// otf_a_noise_global_eal_wmma_64x256_full_jackpot_kernel for an A that is zero
// except the tail run at slot tail_index (placed like
// generate_noise_A_tail_fast_kernel places it); A itself is never read.
extern "C" __global__ void __launch_bounds__(512, 1) otf_tail_a_noise_global_eal_wmma_64x256_full_jackpot_kernel(
    const int8_t* bt_noisy, const uint8_t* tail_bytes, const uint16_t* noise_pair_a, const uint16_t* noise_pair_b,
    const int8_t* eal_rows, const uint8_t* attempt_key, const uint8_t* target_bound, int32_t* hit_flag,
    uint32_t* hit_record, uint32_t* tile_fingerprints, uint32_t m, uint32_t n, uint32_t k, uint32_t rank,
    uint32_t tiles_n, uint32_t tail_index, uint32_t tail_len) {
  using namespace quarn_cuda;
  __shared__ EngineShared<4, 16, 16, 16> sh;
  __shared__ uint32_t tiles[1][16];
  if (blockDim.x != 512) return;
  const JackpotOut out = jackpot_out(attempt_key, target_bound, hit_flag, hit_record, tile_fingerprints, tiles_n);
  global_eal_strip<16>(tail_a(tail_bytes, tail_index, tail_len, k), bt_noisy, noise_pair_a, noise_pair_b, eal_rows,
                       out, m, n, k, rank, 256, sh, tiles);
}

// Parameters: as otf_a_noise_global_eal_wmma_64x256_jackpot_kernel. Grid
// (n/512, m/64), block 512; tiles 64 x w, w a multiple of 16 dividing 512.
extern "C" __global__ void __launch_bounds__(512, 1) otf_a_noise_global_eal_wmma_64x512_jackpot_kernel(
    const int8_t* a_matrix, const int8_t* bt_noisy, const uint16_t* noise_pair_a, const uint16_t* noise_pair_b,
    const int8_t* eal_rows, const uint8_t* attempt_key, const uint8_t* target_bound, int32_t* hit_flag,
    uint32_t* hit_record, uint32_t* tile_fingerprints, uint32_t m, uint32_t n, uint32_t k, uint32_t rank, uint32_t w,
    uint32_t tiles_n) {
  using namespace quarn_cuda;
  __shared__ EngineShared<4, 32, 16, 32> sh;
  __shared__ uint32_t tiles[32][16];
  if (blockDim.x != 512 || w == 0 || w % 16u != 0 || 512u % w != 0) return;
  const JackpotOut out = jackpot_out(attempt_key, target_bound, hit_flag, hit_record, tile_fingerprints, tiles_n);
  global_eal_strip<32>(dense_a(a_matrix, k), bt_noisy, noise_pair_a, noise_pair_b, eal_rows, out, m, n, k, rank,
                       w, sh, tiles);
}

// Parameters: as otf_a_noise_global_eal_wmma_64x64_jackpot_kernel. Grid
// (n/128, m/128), block 512; 128x128 tiles, one per block, computed as four
// 64x64 segments one after another; the segments' fingerprints XOR into the
// tile's.
extern "C" __global__ void __launch_bounds__(512, 1) otf_a_noise_global_eal_wmma_128x128_segmented_jackpot_kernel(
    const int8_t* a_matrix, const int8_t* bt_noisy, const uint16_t* noise_pair_a, const uint16_t* noise_pair_b,
    const int8_t* eal_rows, const uint8_t* attempt_key, const uint8_t* target_bound, int32_t* hit_flag,
    uint32_t* hit_record, uint32_t* tile_fingerprints, uint32_t m, uint32_t n, uint32_t k, uint32_t rank,
    uint32_t tiles_n) {
  using namespace quarn_cuda;
  __shared__ EngineShared<4, 4, 16, 1> sh;
  __shared__ uint32_t tile[1][16];
  if (blockDim.x != 512) return;
  const JackpotOut out = jackpot_out(attempt_key, target_bound, hit_flag, hit_record, tile_fingerprints, tiles_n);
  if (threadIdx.x < 16) tile[0][threadIdx.x] = 0;
  for (uint32_t segment = 0; segment < 4; ++segment) {
    const uint32_t row0 = blockIdx.y * 128u + 64u * (segment >> 1);
    const uint32_t col0 = blockIdx.x * 128u + 64u * (segment & 1u);
    const NoisyARows a = global_left_a(dense_a(a_matrix, k), eal_rows, noise_pair_a, noise_pair_b, row0, m, rank);
    const GlobalRows b{bt_noisy, k, col0, n};
    checkpoint_fingerprints(a, b, k, rank, sh);
    if (threadIdx.x < 16) tile[0][threadIdx.x] ^= sh.fingerprint[0][threadIdx.x];
    __syncthreads();
  }
  if (blockIdx.y * 128u >= m || blockIdx.x * 128u >= n) return;
  finish_tiles(out, tile, 1, blockIdx.y * tiles_n + blockIdx.x, 128, 128);
}
