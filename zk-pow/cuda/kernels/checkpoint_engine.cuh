#pragma once
// Tile-local fingerprints: a block multiplies its rows of A by its rows of B
// transposed over the whole common dimension, keeping the accumulators in
// registers, and after every checkpoint folds the XOR of each of its tiles
// into a fingerprint held in shared memory. No C buffer is involved.
//
// Folding is linear over XOR (rotl(a ^ b) = rotl(a) ^ rotl(b)), so the
// fingerprints of several parts of one tile, each folded from zero, XOR
// together into the tile's fingerprint; blocks that cover part of a tile
// combine that way.

#include "wmma_common.cuh"

namespace quarn_cuda {

// Shared state of the engine for an FM x FN fragment block of NW warps whose
// columns form U local tiles of 16 FN / U columns each.
template <uint32_t FM, uint32_t FN, uint32_t NW, uint32_t U>
struct EngineShared {
  alignas(32) int8_t stage_a[stage_bytes(16 * FM)];
  alignas(32) int8_t stage_b[stage_bytes(16 * FN)];
  alignas(32) int32_t scratch[NW][256];
  uint32_t tile_part[U];
  uint32_t fingerprint[U][16];
};

// Runs checkpoints q = 0 ... k / rank - 1. Local tile u takes the fragment
// columns [u FN / U, (u + 1) FN / U). On return sh.fingerprint[u] holds the
// fold of tile u's XORs (rows and columns outside the matrix left out),
// starting from zero. Every thread of the block calls it; blockDim.x = 32 NW.
template <uint32_t FM, uint32_t FN, uint32_t NW, uint32_t U, class ASrc, class BSrc>
QUARN_DEVICE_INLINE void checkpoint_fingerprints(const ASrc& a, const BSrc& b, uint32_t k, uint32_t rank,
                                                 EngineShared<FM, FN, NW, U>& sh) {
  static_assert(FN % U == 0 && (FM * FN) % NW == 0, "fragments split evenly");
  constexpr uint32_t FPW = FM * FN / NW;
  const uint32_t warp = threadIdx.x >> 5;
  const uint32_t lane = threadIdx.x & 31u;
  for (uint32_t i = threadIdx.x; i < U * 16u; i += blockDim.x) (&sh.fingerprint[0][0])[i] = 0;
  for (uint32_t i = threadIdx.x; i < U; i += blockDim.x) sh.tile_part[i] = 0;
  FragC acc[FPW];
QUARN_UNROLL
  for (uint32_t j = 0; j < FPW; ++j) wmma::fill_fragment(acc[j], 0);
  __syncthreads();
  const uint32_t checkpoints = rank == 0 ? 0u : k / rank;
  for (uint32_t q = 0; q < checkpoints; ++q) {
    block_product<FM, FN, NW>(acc, a, b, q * rank, (q + 1u) * rank, sh.stage_a, sh.stage_b);
QUARN_UNROLL
    for (uint32_t j = 0; j < FPW; ++j) {
      const uint32_t f = warp + NW * j;
      const uint32_t fr = f / FN;
      const uint32_t fc = f % FN;
      const uint32_t x = fragment_xor(acc[j], sh.scratch[warp], a.valid_from(16u * fr), b.valid_from(16u * fc));
      if (lane == 0) atomicXor(&sh.tile_part[fc / (FN / U)], x);
    }
    __syncthreads();
    for (uint32_t u = threadIdx.x; u < U; u += blockDim.x) {
      uint32_t& word = sh.fingerprint[u][q & 15u];
      word = fold_word(word, sh.tile_part[u]);
      sh.tile_part[u] = 0;
    }
    __syncthreads();
  }
}

}  // namespace quarn_cuda
