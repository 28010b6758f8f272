#pragma once
// Fingerprint words and the warp reductions the K-checkpoint epilogues share.
//
// Checkpoint q of a tile goes to slot q mod 16: slot = rotl32(slot, 13) XOR T_q.
// The fold is linear over XOR (rotl distributes over it), so any number of
// writers may each fold their own part of a tile's XOR from zero and XOR the
// results into a zeroed slot: that is the fold of the whole tile.

#include <quarn_cuda/platform.cuh>

#include <cstdint>

#if defined(__CUDACC__)
#define QUARN_KC_INLINE __device__ __forceinline__
#define QUARN_KC_HD_INLINE __host__ __device__ __forceinline__
#define QUARN_KC_UNROLL _Pragma("unroll")
#define QUARN_KC_NO_UNROLL _Pragma("unroll 1")
#else
#define QUARN_KC_INLINE inline
#define QUARN_KC_HD_INLINE inline
#define QUARN_KC_UNROLL
#define QUARN_KC_NO_UNROLL
#endif

namespace quarn_cuda::kcheckpoint {

inline constexpr unsigned kFullMask = 0xFFFFFFFFu;

QUARN_KC_HD_INLINE std::uint32_t fold_word(std::uint32_t slot, std::uint32_t tile_xor) {
  return ((slot << 13) | (slot >> 19)) ^ tile_xor;
}

// XOR of v over the 32 lanes, in every lane (butterfly at 16, 8, 4, 2, 1).
QUARN_KC_INLINE std::uint32_t warp_xor(std::uint32_t v) {
  QUARN_KC_UNROLL
  for (int d = 16; d >= 1; d >>= 1) v ^= __shfl_xor_sync(kFullMask, v, d);
  return v;
}

// Sixteen per-lane words in, the XOR over the warp of word (lane >> 1) out:
// lanes 2i and 2i + 1 both end with the warp's XOR of v[i]. Each step trades
// half of the remaining words with the partner lane, so the sixteen XORs take
// 8 + 4 + 2 + 1 + 1 shuffles instead of 16 x 5.
QUARN_KC_INLINE std::uint32_t warp_xor_scatter16(const std::uint32_t (&v)[16], unsigned lane) {
  std::uint32_t w8[8];
  const bool hi16 = (lane & 16u) != 0;
  QUARN_KC_UNROLL
  for (int i = 0; i < 8; ++i) {
    const std::uint32_t send = hi16 ? v[i] : v[i + 8];
    const std::uint32_t keep = hi16 ? v[i + 8] : v[i];
    w8[i] = keep ^ __shfl_xor_sync(kFullMask, send, 16);
  }
  std::uint32_t w4[4];
  const bool hi8 = (lane & 8u) != 0;
  QUARN_KC_UNROLL
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t send = hi8 ? w8[i] : w8[i + 4];
    const std::uint32_t keep = hi8 ? w8[i + 4] : w8[i];
    w4[i] = keep ^ __shfl_xor_sync(kFullMask, send, 8);
  }
  std::uint32_t w2[2];
  const bool hi4 = (lane & 4u) != 0;
  QUARN_KC_UNROLL
  for (int i = 0; i < 2; ++i) {
    const std::uint32_t send = hi4 ? w4[i] : w4[i + 2];
    const std::uint32_t keep = hi4 ? w4[i + 2] : w4[i];
    w2[i] = keep ^ __shfl_xor_sync(kFullMask, send, 4);
  }
  const bool hi2 = (lane & 2u) != 0;
  std::uint32_t w1 = (hi2 ? w2[1] : w2[0]) ^ __shfl_xor_sync(kFullMask, hi2 ? w2[0] : w2[1], 2);
  w1 ^= __shfl_xor_sync(kFullMask, w1, 1);
  return w1;
}

// A single writer's update of slot q mod 16 of a tile: a store while q < 16
// (the slot still holds the launch's zero), the rotate-and-XOR afterwards.
QUARN_KC_HD_INLINE void write_slot(std::uint32_t* tile_words, std::uint32_t q, std::uint32_t tile_xor) {
  std::uint32_t* word = tile_words + (q & 15u);
  *word = q < 16u ? tile_xor : fold_word(*word, tile_xor);
}

// One slot per lane for a warp that owns a fixed part of one tile: lane s
// keeps slot s of that part's own fold in a register; flush_slots XORs the
// sixteen words into the tile at the end of the launch.
QUARN_KC_INLINE void fold_lane_slot(std::uint32_t& slot, unsigned lane, std::uint32_t q, std::uint32_t part_xor) {
  if (lane == (q & 15u)) slot = fold_word(slot, part_xor);
}

QUARN_KC_INLINE void flush_slots(std::uint32_t* tile_words, unsigned lane, std::uint32_t slot) {
  if (lane < 16u && slot != 0u) atomicXor(tile_words + lane, slot);
}

}  // namespace quarn_cuda::kcheckpoint
