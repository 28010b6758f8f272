#pragma once
// BLAKE3 compression for device code, shared by every kernel that hashes.
// Compiles with nvcc (device functions, constants in __constant__ memory) and
// with a host compiler for the emulated device (inline functions, constexpr
// tables). The tables are defined here, so a module includes this header from
// exactly one translation unit.

#include <stdint.h>

#if defined(__CUDACC__)
#define QUARN_DEVICE_INLINE __device__ __forceinline__
#define QUARN_DEVICE_CONSTANT __constant__
#define QUARN_UNROLL _Pragma("unroll")
#else
#define QUARN_DEVICE_INLINE inline
#define QUARN_DEVICE_CONSTANT inline constexpr
#define QUARN_UNROLL
#endif

// The BLAKE3 initialisation vector (the SHA-256 one).
QUARN_DEVICE_CONSTANT uint32_t B3_IV[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                           0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

// Message word order of each of the seven rounds: row r is the permutation
// applied r times.
QUARN_DEVICE_CONSTANT uint8_t B3_MSG_SCHED[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

namespace quarn_cuda {

enum : uint32_t {
  B3_CHUNK_START = 1,
  B3_CHUNK_END = 2,
  B3_PARENT = 4,
  B3_ROOT = 8,
  B3_KEYED_HASH = 16,
  B3_BLOCK_LEN = 64,
};

// One block of a keyed single-block message: CHUNK_START | CHUNK_END | ROOT | KEYED_HASH.
inline constexpr uint32_t B3_FLAGS_KEYED_ONE_BLOCK = B3_CHUNK_START | B3_CHUNK_END | B3_ROOT | B3_KEYED_HASH;

QUARN_DEVICE_INLINE uint32_t b3_rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

QUARN_DEVICE_INLINE void b3_g(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t x, uint32_t y) {
  a = a + b + x;
  d = b3_rotr(d ^ a, 16);
  c = c + d;
  b = b3_rotr(b ^ c, 12);
  a = a + b + y;
  d = b3_rotr(d ^ a, 8);
  c = c + d;
  b = b3_rotr(b ^ c, 7);
}

QUARN_DEVICE_INLINE void b3_round(uint32_t v[16], const uint32_t m[16]) {
  b3_g(v[0], v[4], v[8], v[12], m[0], m[1]);
  b3_g(v[1], v[5], v[9], v[13], m[2], m[3]);
  b3_g(v[2], v[6], v[10], v[14], m[4], m[5]);
  b3_g(v[3], v[7], v[11], v[15], m[6], m[7]);
  b3_g(v[0], v[5], v[10], v[15], m[8], m[9]);
  b3_g(v[1], v[6], v[11], v[12], m[10], m[11]);
  b3_g(v[2], v[7], v[8], v[13], m[12], m[13]);
  b3_g(v[3], v[4], v[9], v[14], m[14], m[15]);
}

// The message words in the order of the next round (row 1 of B3_MSG_SCHED);
// fixed indices keep the message in registers.
QUARN_DEVICE_INLINE void b3_permute(uint32_t m[16]) {
  uint32_t t[16];
  t[0] = m[2];
  t[1] = m[6];
  t[2] = m[3];
  t[3] = m[10];
  t[4] = m[7];
  t[5] = m[0];
  t[6] = m[4];
  t[7] = m[13];
  t[8] = m[1];
  t[9] = m[11];
  t[10] = m[12];
  t[11] = m[5];
  t[12] = m[9];
  t[13] = m[14];
  t[14] = m[15];
  t[15] = m[8];
QUARN_UNROLL
  for (int i = 0; i < 16; ++i) m[i] = t[i];
}

QUARN_DEVICE_INLINE void b3_init_state(uint32_t v[16], const uint32_t cv[8], uint32_t counter_lo,
                                       uint32_t counter_hi, uint32_t block_len, uint32_t flags) {
QUARN_UNROLL
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  v[8] = B3_IV[0];
  v[9] = B3_IV[1];
  v[10] = B3_IV[2];
  v[11] = B3_IV[3];
  v[12] = counter_lo;
  v[13] = counter_hi;
  v[14] = block_len;
  v[15] = flags;
}

// The chaining-value half of the compression output: words i ^ (i + 8).
QUARN_DEVICE_INLINE void b3_finish(const uint32_t v[16], uint32_t out[8]) {
QUARN_UNROLL
  for (int i = 0; i < 8; ++i) out[i] = v[i] ^ v[i + 8];
}

// out = first eight words of compress(cv, block, counter, block_len, flags).
// `out` may alias `cv`; `block` is left unchanged.
QUARN_DEVICE_INLINE void b3_compress(const uint32_t cv[8], const uint32_t block[16], uint32_t counter_lo,
                                     uint32_t counter_hi, uint32_t block_len, uint32_t flags, uint32_t out[8]) {
  uint32_t v[16];
  uint32_t m[16];
QUARN_UNROLL
  for (int i = 0; i < 16; ++i) m[i] = block[i];
  b3_init_state(v, cv, counter_lo, counter_hi, block_len, flags);
QUARN_UNROLL
  for (int r = 0; r < 7; ++r) {
    b3_round(v, m);
    if (r < 6) b3_permute(m);
  }
  b3_finish(v, out);
}

// The same compression with the message words of each round looked up in
// B3_MSG_SCHED instead of permuted in registers.
QUARN_DEVICE_INLINE void b3_compress_scheduled(const uint32_t cv[8], const uint32_t block[16], uint32_t counter_lo,
                                               uint32_t counter_hi, uint32_t block_len, uint32_t flags,
                                               uint32_t out[8]) {
  uint32_t v[16];
  b3_init_state(v, cv, counter_lo, counter_hi, block_len, flags);
  for (int r = 0; r < 7; ++r) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = block[B3_MSG_SCHED[r][i]];
    b3_round(v, m);
  }
  b3_finish(v, out);
}

// Keyed hash of a single 64-byte block: what the noise, pair and jackpot
// digests are.
QUARN_DEVICE_INLINE void b3_keyed_one_block(const uint32_t key[8], const uint32_t block[16], uint32_t out[8]) {
  b3_compress(key, block, 0, 0, B3_BLOCK_LEN, B3_FLAGS_KEYED_ONE_BLOCK, out);
}

}  // namespace quarn_cuda
