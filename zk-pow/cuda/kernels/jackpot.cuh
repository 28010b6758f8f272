#pragma once
// The jackpot test: a keyed digest of each tile's fingerprint against the
// share target, and the record of the first tile to claim the hit flag.

#include "common.cuh"

namespace quarn_cuda {

// digest <= target as little-endian 256-bit integers. Word i holds bytes
// 4i ... 4i + 3, so comparing words from the top compares bytes from byte 31 down.
QUARN_DEVICE_INLINE bool digest_meets_target(const uint32_t digest[8], const uint32_t target[8]) {
QUARN_UNROLL
  for (int i = 7; i >= 0; --i) {
    if (digest[i] != target[i]) return digest[i] < target[i];
  }
  return true;
}

struct TileOrigin {
  uint32_t row;
  uint32_t col;
};

// First row and column of tile t: tiling mode 1 is the 2x64 accumulator
// fragment of a 64 x 256 warp-group product, any other mode the contiguous h x w tiling.
QUARN_DEVICE_INLINE TileOrigin tile_origin(uint32_t t, uint32_t h, uint32_t w, uint32_t tiles_n, uint32_t mode) {
  const uint32_t tr = t / tiles_n;
  const uint32_t tc = t % tiles_n;
  if (mode == 1) return TileOrigin{(tr / 8u) * 16u + tr % 8u, (tc / 4u) * 256u + (tc % 4u) * 2u};
  return TileOrigin{tr * h, tc * w};
}

// Digests one fingerprint and, on a hit that wins the hit flag, writes the record.
QUARN_DEVICE_INLINE void jackpot_tile(const uint32_t* fingerprint, const uint32_t key[8], const uint32_t target[8],
                                      int32_t* hit_flag, uint32_t* hit_record, uint32_t t, uint32_t h, uint32_t w,
                                      uint32_t tiles_n, uint32_t mode) {
  uint32_t m[16];
QUARN_UNROLL
  for (int i = 0; i < 16; ++i) m[i] = fingerprint[i];
  uint32_t digest[8];
  b3_keyed_one_block(key, m, digest);
  if (!digest_meets_target(digest, target)) return;
  if (atomicCAS(hit_flag, 0, 1) != 0) return;
  const TileOrigin origin = tile_origin(t, h, w, tiles_n, mode);
  hit_record[0] = t;
  hit_record[1] = origin.row;
  hit_record[2] = origin.col;
  hit_record[3] = 0;
  __threadfence();
}

}  // namespace quarn_cuda

extern "C" __global__ void jackpot_pow_kernel(const uint32_t* tile_fingerprints, const uint8_t* attempt_key,
                                              const uint8_t* target_bound, int32_t* hit_flag, uint32_t* hit_record,
                                              uint32_t tile_count, uint32_t h, uint32_t w, uint32_t tiles_n,
                                              uint32_t tiling_mode) {
  using namespace quarn_cuda;
  if (tiles_n == 0) return;
  uint32_t key[8];
  uint32_t target[8];
  load_key(attempt_key, key);
  load_key(target_bound, target);
  for (size_t t = global_thread_index(); t < tile_count; t += grid_thread_count()) {
    jackpot_tile(tile_fingerprints + 16u * t, key, target, hit_flag, hit_record, uint32_t(t), h, w, tiles_n,
                 tiling_mode);
  }
}
