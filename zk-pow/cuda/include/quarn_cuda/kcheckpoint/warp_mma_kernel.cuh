#pragma once
// The body of the warp-MMA K-checkpoint kernels: one block computes a 256x128
// block of C = A * Bt^T over the whole K range with eight warps of 64x64, the
// running sums in registers, and folds its tiles' XORs into the fingerprints
// after every N K steps of 64 (N = rank / 64). C is never stored.
//
// Operands reach shared memory through a three-stage cp.async pipeline; the
// warps read them with ldmatrix and multiply with mma.m16n8k32 (s8). Both
// go through quarn_cuda/warp_mma.cuh, so the same body runs on the host
// emulation.

#include <quarn_cuda/kcheckpoint/fold.cuh>
#include <quarn_cuda/kcheckpoint/warp_mma_params.hpp>
#include <quarn_cuda/warp_mma.cuh>

#include <cstddef>
#include <cstdint>

namespace quarn_cuda::kcheckpoint {

// Rows of a stage buffer are 64 bytes (four 16-byte chunks). Chunk c of row r
// is stored at chunk c ^ ((r / 2) mod 4): the eight rows one ldmatrix reads,
// and the 8 x 4 chunks one warp's copies write, then fall in distinct banks.
QUARN_KC_INLINE std::uint32_t swizzled_offset(std::uint32_t row, std::uint32_t chunk) {
  return row * 64u + ((chunk ^ ((row >> 1) & 3u)) << 4);
}

// One operand's copy iterator: each thread moves `Iterations` 16-byte chunks
// per K step, rows first_row + 8 i of the block's band, walking its source
// pointer by the record's increments.
template <int Iterations>
struct OperandCopy {
  const std::int8_t* src;
  std::int64_t inc_strided;
  std::int64_t inc_next;
  std::uint32_t first_row;
  std::uint32_t chunk;
  std::uint32_t valid;  // bit i: row first_row + 8 i lies inside the matrix

  QUARN_KC_INLINE OperandCopy(const std::int8_t* base, const TileIteratorParams& it, int block_origin, int rows,
                              std::uint32_t row_in_block, std::uint32_t chunk_index)
      : src(base + (static_cast<std::int64_t>(block_origin) + row_in_block) * it.stride + chunk_index * 16),
        inc_strided(it.inc_strided),
        inc_next(it.inc_next),
        first_row(row_in_block),
        chunk(chunk_index),
        valid(0) {
    QUARN_KC_UNROLL
    for (int i = 0; i < Iterations; ++i) {
      if (block_origin + static_cast<int>(row_in_block) + kRowsPerWarpCopy * i < rows) valid |= 1u << i;
    }
  }

  // Rows outside the matrix are filled with zeros, so they add nothing.
  QUARN_KC_INLINE void copy_step(unsigned char* stage) {
    QUARN_KC_UNROLL
    for (int i = 0; i < Iterations; ++i) {
      cp_async_16_zfill(stage + swizzled_offset(first_row + kRowsPerWarpCopy * i, chunk), src,
                        (valid >> i) & 1u ? 16 : 0);
      src += i + 1 < Iterations ? inc_strided : inc_next;
    }
  }
};

// The 64x64 accumulators of one warp: element (mi, nj, r) is row
// 16 mi + g + 8 (r / 2), column 8 nj + 2 t + r % 2 of the warp's block, with
// g = lane / 4 and t = lane % 4 (the mma.m16n8k32 C layout).
struct WarpAccumulators {
  std::int32_t c[4][8][4];
};

// A 64-deep K step of one warp from one pipeline stage.
QUARN_KC_INLINE void warp_step(WarpAccumulators& acc, const unsigned char* stage_a, const unsigned char* stage_b,
                               std::uint32_t warp_row, std::uint32_t warp_col, unsigned lane) {
  QUARN_KC_UNROLL
  for (std::uint32_t kk = 0; kk < 2; ++kk) {
    // A: matrix i of an x4 load is rows 8 (i % 2), K chunk 2 kk + i / 2 of an m16 tile.
    std::uint32_t a_frag[4][4];
    QUARN_KC_UNROLL
    for (std::uint32_t mi = 0; mi < 4; ++mi) {
      const std::uint32_t row = warp_row + 16u * mi + 8u * ((lane >> 3) & 1u) + (lane & 7u);
      ldmatrix_x4(a_frag[mi], stage_a + swizzled_offset(row, 2u * kk + (lane >> 4)));
    }
    // Bt: matrix i is n8 tile 2 p + i / 2, K chunk 2 kk + i % 2.
    std::uint32_t b_frag[8][2];
    QUARN_KC_UNROLL
    for (std::uint32_t p = 0; p < 4; ++p) {
      std::uint32_t regs[4];
      const std::uint32_t row = warp_col + 16u * p + 8u * (lane >> 4) + (lane & 7u);
      ldmatrix_x4(regs, stage_b + swizzled_offset(row, 2u * kk + ((lane >> 3) & 1u)));
      b_frag[2 * p][0] = regs[0];
      b_frag[2 * p][1] = regs[1];
      b_frag[2 * p + 1][0] = regs[2];
      b_frag[2 * p + 1][1] = regs[3];
    }
    QUARN_KC_UNROLL
    for (int mi = 0; mi < 4; ++mi) {
      QUARN_KC_UNROLL
      for (int nj = 0; nj < 8; ++nj) mma_m16n8k32_s8(acc.c[mi][nj], a_frag[mi], b_frag[nj], acc.c[mi][nj]);
    }
  }
}

// 16x16 tiles: the warp's 64x64 block holds 4 x 4 whole tiles; tile (ti, tj)
// takes (mi = ti, nj = 2 tj, 2 tj + 1). After the reduction lane 2 i writes
// tile i of the warp, the only writer of that slot.
QUARN_KC_INLINE void epilogue_16x16(const WarpAccumulators& acc, const WarpMmaParams& p, int row0, int col0,
                                    std::uint32_t q, unsigned lane) {
  std::uint32_t v[16];
  QUARN_KC_UNROLL
  for (int ti = 0; ti < 4; ++ti) {
    QUARN_KC_UNROLL
    for (int tj = 0; tj < 4; ++tj) {
      std::uint32_t x = 0;
      QUARN_KC_UNROLL
      for (int r = 0; r < 4; ++r) {
        x ^= static_cast<std::uint32_t>(acc.c[ti][2 * tj][r]) ^ static_cast<std::uint32_t>(acc.c[ti][2 * tj + 1][r]);
      }
      v[4 * ti + tj] = x;
    }
  }
  const std::uint32_t x = warp_xor_scatter16(v, lane);
  if ((lane & 1u) == 0) {
    const unsigned t = lane >> 1;
    const int row = row0 + 16 * static_cast<int>(t >> 2);
    const int col = col0 + 16 * static_cast<int>(t & 3u);
    if (row < p.m && col < p.n) {
      const std::size_t tile = static_cast<std::size_t>(row / 16) * static_cast<std::uint32_t>(p.tiles_n) +
                               static_cast<std::uint32_t>(col / 16);
      write_slot(p.fingerprints + 16 * tile, q, x);
    }
  }
}

// Tiles of h x w, both multiples of 64: the warp's block lies in one tile.
QUARN_KC_INLINE std::uint32_t block_xor(const WarpAccumulators& acc) {
  std::uint32_t x = 0;
  QUARN_KC_UNROLL
  for (int mi = 0; mi < 4; ++mi) {
    QUARN_KC_UNROLL
    for (int nj = 0; nj < 8; ++nj) {
      QUARN_KC_UNROLL
      for (int r = 0; r < 4; ++r) x ^= static_cast<std::uint32_t>(acc.c[mi][nj][r]);
    }
  }
  return warp_xor(x);
}

// Tile16: whether the variant has the 16x16 epilogue (the Hopper warp-MMA
// variant accepts only multiples of 64). N: K steps per checkpoint.
template <bool Tile16, int N>
QUARN_KC_INLINE void warp_mma_kcheckpoint(const WarpMmaParams& p, unsigned char* smem) {
  const unsigned tid = threadIdx.x;
  const unsigned lane = tid & 31u;
  const unsigned warp = tid >> 5;
  const int block_row = static_cast<int>(blockIdx.x) * kBlockM;
  const int block_col = static_cast<int>(blockIdx.y) * kBlockN;
  // Four warps down, two across.
  const std::uint32_t warp_row = 64u * (warp & 3u);
  const std::uint32_t warp_col = 64u * (warp >> 2);

  OperandCopy<kIterationsA> copy_a(p.a, p.a_iter, block_row, p.m, warp * 32u + (lane >> 2), lane & 3u);
  OperandCopy<kIterationsB> copy_b(p.b, p.b_iter, block_col, p.n, warp * 16u + (lane >> 2), lane & 3u);
  auto load_stage = [&](int s) {
    unsigned char* stage = smem + s * kStageBytes;
    copy_a.copy_step(stage);
    copy_b.copy_step(stage + kBlockM * kStepK);
  };

  WarpAccumulators acc;
  QUARN_KC_UNROLL
  for (int mi = 0; mi < 4; ++mi) {
    QUARN_KC_UNROLL
    for (int nj = 0; nj < 8; ++nj) {
      QUARN_KC_UNROLL
      for (int r = 0; r < 4; ++r) acc.c[mi][nj][r] = 0;
    }
  }

  const int k_steps = p.gemm_k / kStepK;
  const int checkpoints = k_steps / N;
  QUARN_KC_UNROLL
  for (int s = 0; s < kStages - 1; ++s) {
    if (s < k_steps) load_stage(s);
    cp_async_commit();
  }

  const bool tile16 = Tile16 && p.h == 16 && p.w == 16;
  const int row0 = block_row + static_cast<int>(warp_row);
  const int col0 = block_col + static_cast<int>(warp_col);
  std::uint32_t lane_slot = 0;  // larger tiles: slot `lane` of this warp's part
  int kt = 0;
  for (int q = 0; q < checkpoints; ++q) {
    QUARN_KC_NO_UNROLL
    for (int i = 0; i < N; ++i, ++kt) {
      // Step kt has landed, and every warp is done with the stage it replaces.
      cp_async_wait<kStages - 2>();
      __syncthreads();
      if (kt + kStages - 1 < k_steps) load_stage((kt + kStages - 1) % kStages);
      cp_async_commit();
      const unsigned char* stage = smem + (kt % kStages) * kStageBytes;
      warp_step(acc, stage, stage + kBlockM * kStepK, warp_row, warp_col, lane);
    }
    if (tile16) {
      epilogue_16x16(acc, p, row0, col0, static_cast<std::uint32_t>(q), lane);
    } else {
      fold_lane_slot(lane_slot, lane, static_cast<std::uint32_t>(q), block_xor(acc));
    }
  }
  cp_async_wait_all();

  if (!tile16 && row0 < p.m && col0 < p.n) {
    const std::size_t tile = static_cast<std::size_t>(row0 / p.h) * static_cast<std::uint32_t>(p.tiles_n) +
                             static_cast<std::uint32_t>(col0 / p.w);
    flush_slots(p.fingerprints + 16 * tile, lane, lane_slot);
  }
}

}  // namespace quarn_cuda::kcheckpoint
