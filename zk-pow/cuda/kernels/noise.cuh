#pragma once
// The keyed noise hashes: pair tables and left-factor rows of A and of B.

#include "common.cuh"

namespace quarn_cuda {

// "A_tensor" and "B_tensor" as two little-endian message words each.
enum : uint32_t {
  NOISE_TAG_A0 = 0x65745F41u,
  NOISE_TAG_B0 = 0x65745F42u,
  NOISE_TAG_1 = 0x726F736Eu,
};

// Keyed BLAKE3 of the 64-byte noise message: word0, word1, zeros, the tag at byte 32.
QUARN_DEVICE_INLINE void noise_hash(const uint32_t key[8], uint32_t word0, uint32_t word1, uint32_t tag0,
                                    uint32_t out[8]) {
  uint32_t m[16];
QUARN_UNROLL
  for (int i = 0; i < 16; ++i) m[i] = 0;
  m[0] = word0;
  m[1] = word1;
  m[8] = tag0;
  m[9] = NOISE_TAG_1;
  b3_keyed_one_block(key, m, out);
}

// The pair hash serving columns 8*group ... 8*group + 7.
QUARN_DEVICE_INLINE void pair_hash(const uint32_t key[8], uint32_t group, uint32_t tag0, uint32_t out[8]) {
  noise_hash(key, 0, group + 1u, tag0, out);
}

// pa = x mod rank; pb = (floor(x * (rank - 1) / 2^32) + 1) XOR pa, which is
// never pa for a power-of-two rank.
QUARN_DEVICE_INLINE uint32_t pair_a(uint32_t x, uint32_t rank) { return x & (rank - 1u); }
QUARN_DEVICE_INLINE uint32_t pair_b(uint32_t x, uint32_t rank) {
  const uint32_t scaled = uint32_t((uint64_t(x) * uint64_t(rank - 1u)) >> 32);
  return (scaled + 1u) ^ pair_a(x, rank);
}

// Word0 of hash group g of left-factor row `row`: (row * rank + 32 g) / 32 + 1, mod 2^32.
QUARN_DEVICE_INLINE uint32_t left_word0(uint32_t row, uint32_t rank, uint32_t group) {
  return uint32_t(uint64_t(row) * uint64_t(rank >> 5) + group + 1u);
}

// Four digest bytes d become (d AND 63) - 32, packed back into one word.
QUARN_DEVICE_INLINE uint32_t left_bytes(uint32_t digest_word) {
  const uint32_t t = (digest_word & 0x3F3F3F3Fu) ^ 0x20202020u;
  const uint32_t wrapped = t & 0x20202020u;  // bytes that were below 32 go negative
  return t | (wrapped << 1) | (wrapped << 2);
}

// The 32 left-factor values of group g of row `row` as eight packed words.
QUARN_DEVICE_INLINE void left_group(const uint32_t key[8], uint32_t row, uint32_t rank, uint32_t group,
                                    uint32_t tag0, uint32_t out[8]) {
  uint32_t d[8];
  noise_hash(key, left_word0(row, rank, group), 0, tag0, d);
QUARN_UNROLL
  for (int i = 0; i < 8; ++i) out[i] = left_bytes(d[i]);
}

// Stores one left-factor group (32 bytes) with two 16-byte stores; dst is 16-byte aligned.
QUARN_DEVICE_INLINE void store_group32(uint8_t* dst, const uint32_t w[8]) {
  uint4* v = reinterpret_cast<uint4*>(dst);
  v[0] = make_uint4(w[0], w[1], w[2], w[3]);
  v[1] = make_uint4(w[4], w[5], w[6], w[7]);
}

// Block-cooperative: row `row` of the left factor (rank bytes) into `dst`
// (16-byte aligned shared memory), one hash per thread and group. Callers
// follow it with a barrier.
QUARN_DEVICE_INLINE void fill_left_row(uint8_t* dst, const uint32_t key[8], uint32_t row, uint32_t rank,
                                       uint32_t tag0) {
  const uint32_t groups = rank >> 5;
  for (uint32_t g = threadIdx.x; g < groups; g += blockDim.x) {
    uint32_t w[8];
    left_group(key, row, rank, g, tag0, w);
    store_group32(dst + 32u * g, w);
  }
}

QUARN_DEVICE_INLINE int8_t noisy_byte(int8_t raw, const int8_t* left, uint32_t pa, uint32_t pb) {
  return int8_t(uint8_t(int(raw) + int(left[pa]) - int(left[pb])));
}

// Flat offset of tail slot p: 1024 / tail_len slots per 1024-byte chunk.
QUARN_DEVICE_INLINE uint64_t tail_offset(uint32_t slot, uint32_t tail_len) {
  const uint32_t per = 1024u / tail_len;
  return uint64_t(slot / per) * 1024u + uint64_t(slot % per) * tail_len;
}

QUARN_DEVICE_INLINE bool valid_tail_len(uint32_t tail_len) {
  return tail_len >= 1u && tail_len <= 32u && 1024u % tail_len == 0u;
}

}  // namespace quarn_cuda
