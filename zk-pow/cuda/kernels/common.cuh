#pragma once
// Helpers shared by the kernels of the module: thread indexing, unaligned-safe
// word loads, packed byte dot products and XOR reductions.

#include <quarn_cuda/platform.cuh>
#include <quarn_cuda/blake3_device.cuh>
#include <quarn_cuda/mem_access.cuh>

#include <stddef.h>
#include <stdint.h>

#if !defined(__CUDA_ARCH__)
#include <string.h>
#endif

// Dynamic shared memory of the launch.
QUARN_DYNAMIC_SHARED(uint8_t, shared_buf);

namespace quarn_cuda {

QUARN_DEVICE_INLINE size_t global_thread_index() {
  return size_t(blockIdx.x) * size_t(blockDim.x) + size_t(threadIdx.x);
}

QUARN_DEVICE_INLINE size_t grid_thread_count() { return size_t(gridDim.x) * size_t(blockDim.x); }

QUARN_DEVICE_INLINE uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Little-endian word at a 4-byte aligned address.
QUARN_DEVICE_INLINE uint32_t load_u32(const void* p) {
#if defined(__CUDA_ARCH__)
  return *static_cast<const uint32_t*>(p);
#else
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
#endif
}

// A 32-byte key (or target) as eight little-endian words.
QUARN_DEVICE_INLINE void load_key(const uint8_t* p, uint32_t out[8]) {
QUARN_UNROLL
  for (int i = 0; i < 8; ++i) out[i] = load_u32(p + 4 * i);
}

// Sum of the four signed-byte products of a and b, added to c.
QUARN_DEVICE_INLINE int32_t dot4_s8(uint32_t a, uint32_t b, int32_t c) {
#if defined(__CUDA_ARCH__)
  return __dp4a(int(a), int(b), c);
#else
  for (int i = 0; i < 4; ++i) {
    c += int32_t(int8_t(uint8_t(a >> (8 * i)))) * int32_t(int8_t(uint8_t(b >> (8 * i))));
  }
  return c;
#endif
}

// XOR of v over the 32 lanes of a full warp, in every lane.
QUARN_DEVICE_INLINE uint32_t warp_xor_all(uint32_t v) {
QUARN_UNROLL
  for (int d = 16; d >= 1; d >>= 1) v ^= __shfl_xor_sync(0xFFFFFFFFu, v, d);
  return v;
}

// XOR of v over the block, valid in thread 0. `warp_xor` is a 32-word shared
// array; every thread of the block must call it. Block sizes are multiples of 32.
QUARN_DEVICE_INLINE uint32_t block_xor_to_thread0(uint32_t v, uint32_t* warp_xor) {
  const unsigned lane = threadIdx.x & 31u;
  const unsigned warp = threadIdx.x >> 5;
  v = warp_xor_all(v);
  if (lane == 0) warp_xor[warp] = v;
  __syncthreads();
  uint32_t total = 0;
  if (warp == 0) {
    const unsigned warps = (blockDim.x + 31u) >> 5;
    total = lane < warps ? warp_xor[lane] : 0u;
    total = warp_xor_all(total);
  }
  // warp_xor may be reused by the caller's next round.
  __syncthreads();
  return total;
}

// One fold of the fingerprint: slot = rotl32(slot, 13) ^ tile XOR.
QUARN_DEVICE_INLINE uint32_t fold_word(uint32_t old, uint32_t tile_xor) { return rotl32(old, 13) ^ tile_xor; }

QUARN_DEVICE_INLINE void fold_into(uint32_t* fingerprints, size_t tile, uint32_t q, uint32_t tile_xor) {
  uint32_t* word = fingerprints + ((tile << 4) | (q & 15u));
  *word = fold_word(*word, tile_xor);
}

}  // namespace quarn_cuda
