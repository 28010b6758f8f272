#pragma once
// Building blocks of the tensor-core kernels: 16x16x16 signed-byte fragments,
// operand sources, staging of 32-column steps of the common dimension into
// shared memory, and the XOR of a 16x16 accumulator.
//
// Operands always pass through shared memory in pieces of 16 rows x 16 bytes
// (256-byte aligned, ldm 16): fragment loads then meet the alignment the
// tensor-core loads require whatever k and the slice start are, and rows or
// columns outside the matrix or the slice are staged as zeros.

#include "common.cuh"

#if defined(__CUDACC__)
#include <mma.h>
#endif

namespace quarn_cuda {

namespace wmma = nvcuda::wmma;
using FragA = wmma::fragment<wmma::matrix_a, 16, 16, 16, signed char, wmma::row_major>;
using FragB = wmma::fragment<wmma::matrix_b, 16, 16, 16, signed char, wmma::col_major>;
using FragC = wmma::fragment<wmma::accumulator, 16, 16, 16, int>;

// Columns of the common dimension staged per step: two 16-column sub-steps.
inline constexpr uint32_t K_STEP = 32;

// Bytes of one staged operand of `rows` rows for one step.
QUARN_DEVICE_INLINE constexpr uint32_t stage_bytes(uint32_t rows) { return rows * K_STEP; }

QUARN_DEVICE_INLINE uint64_t pack8(const int8_t* p) {
  uint64_t v = 0;
QUARN_UNROLL
  for (int j = 0; j < 8; ++j) v |= uint64_t(uint8_t(p[j])) << (8 * j);
  return v;
}

// How many of the 16 rows (or columns) from `first` lie below `total`.
QUARN_DEVICE_INLINE uint32_t limit16(uint32_t total, uint32_t first) {
  return first >= total ? 0u : (total - first < 16u ? total - first : 16u);
}

// Rows [row0, row0 + R) of a row-major byte matrix with `rows` rows and row
// stride ld; rows at or beyond `rows` read as zero.
struct GlobalRows {
  const int8_t* base;
  size_t ld;
  uint32_t row0;
  uint32_t rows;

  QUARN_DEVICE_INLINE bool row_valid(uint32_t r) const { return row0 + r < rows; }
  // Rows of the 16 from local row r0 that lie inside the matrix.
  QUARN_DEVICE_INLINE uint32_t valid_from(uint32_t r0) const { return limit16(rows, row0 + r0); }

  // Bytes col ... col + 7 of local row r, zero at or beyond col_end.
  QUARN_DEVICE_INLINE uint64_t load8(uint32_t r, uint32_t col, uint32_t col_end) const {
    if (!row_valid(r)) return 0;
    const int8_t* p = base + size_t(row0 + r) * ld + col;
    if (col + 8u <= col_end && (reinterpret_cast<uintptr_t>(p) & 7u) == 0) {
      const uint2 v = ld_global(reinterpret_cast<const uint2*>(p));
      return uint64_t(v.x) | (uint64_t(v.y) << 32);
    }
    uint64_t v = 0;
    for (uint32_t j = 0; j < 8u && col + j < col_end; ++j) v |= uint64_t(uint8_t(p[j])) << (8 * j);
    return v;
  }
};

// The rows of B transposed for a pair of right operands sharing one left
// operand: local rows 0 ... half - 1 from `first`, half ... 2 half - 1 from `second`.
struct TwoGlobalRows {
  GlobalRows first;
  GlobalRows second;
  uint32_t half;

  QUARN_DEVICE_INLINE bool row_valid(uint32_t r) const {
    return r < half ? first.row_valid(r) : second.row_valid(r - half);
  }
  QUARN_DEVICE_INLINE uint32_t valid_from(uint32_t r0) const {
    return r0 < half ? first.valid_from(r0) : second.valid_from(r0 - half);
  }
  QUARN_DEVICE_INLINE uint64_t load8(uint32_t r, uint32_t col, uint32_t col_end) const {
    return r < half ? first.load8(r, col, col_end) : second.load8(r - half, col, col_end);
  }
};

// Copies one K_STEP-column step of R local rows into `stage`, laid out as two
// [R][16] sub-steps; the threads tid, tid + nthreads, ... each move 8 bytes.
template <uint32_t R, class Src>
QUARN_DEVICE_INLINE void stage_step(int8_t* stage, const Src& src, uint32_t kk, uint32_t col_end, unsigned tid,
                                    unsigned nthreads) {
  for (unsigned p = tid; p < R * 4u; p += nthreads) {
    const uint32_t r = p >> 2;
    const uint32_t chunk = p & 3u;
    const uint64_t v = src.load8(r, kk + 8u * chunk, col_end);
    int8_t* dst = stage + (chunk >> 1) * (R * 16u) + r * 16u + (chunk & 1u) * 8u;
    st_shared(reinterpret_cast<uint2*>(dst), make_uint2(uint32_t(v), uint32_t(v >> 32)));
  }
}

// acc += (16 rows fr of stage_a) x (16 rows fc of stage_b)^T over sub-step s.
template <uint32_t RA, uint32_t RB>
QUARN_DEVICE_INLINE void mma_from_stage(FragC& acc, const int8_t* stage_a, const int8_t* stage_b, uint32_t fr,
                                        uint32_t fc, uint32_t s) {
  FragA a;
  FragB b;
  wmma::load_matrix_sync(a, reinterpret_cast<const signed char*>(stage_a + s * (RA * 16u) + fr * 256u), 16);
  wmma::load_matrix_sync(b, reinterpret_cast<const signed char*>(stage_b + s * (RB * 16u) + fc * 256u), 16);
  wmma::mma_sync(acc, a, b, acc);
}

// One warp: acc += A rows x B rows^T over columns [k0, k1) of the common
// dimension, 16 rows of each. stage_a and stage_b hold stage_bytes(16) each.
template <class ASrc, class BSrc>
QUARN_DEVICE_INLINE void warp_product(FragC& acc, const ASrc& a, const BSrc& b, uint32_t k0, uint32_t k1,
                                      int8_t* stage_a, int8_t* stage_b) {
  const unsigned lane = threadIdx.x & 31u;
  for (uint32_t kk = k0; kk < k1; kk += K_STEP) {
    stage_step<16>(stage_a, a, kk, k1, lane, 32);
    stage_step<16>(stage_b, b, kk, k1, lane, 32);
    __syncwarp();
    mma_from_stage<16, 16>(acc, stage_a, stage_b, 0, 0, 0);
    if (kk + 16u < k1) mma_from_stage<16, 16>(acc, stage_a, stage_b, 0, 0, 1);
    __syncwarp();
  }
}

// A block of NW warps: acc[j] of warp w accumulates fragment f = w + NW j of an
// FM x FN grid of 16x16 fragments (row f / FN, column f % FN), over columns
// [k0, k1) of the common dimension. The block stages each step of both
// operands once: stage_a holds stage_bytes(16 FM), stage_b stage_bytes(16 FN).
// Every thread of the block calls it; blockDim.x is 32 NW.
template <uint32_t FM, uint32_t FN, uint32_t NW, class ASrc, class BSrc>
QUARN_DEVICE_INLINE void block_product(FragC (&acc)[FM * FN / NW], const ASrc& a, const BSrc& b, uint32_t k0,
                                       uint32_t k1, int8_t* stage_a, int8_t* stage_b) {
  constexpr uint32_t FPW = FM * FN / NW;
  const uint32_t warp = threadIdx.x >> 5;
  for (uint32_t kk = k0; kk < k1; kk += K_STEP) {
    stage_step<16 * FM>(stage_a, a, kk, k1, threadIdx.x, blockDim.x);
    stage_step<16 * FN>(stage_b, b, kk, k1, threadIdx.x, blockDim.x);
    __syncthreads();
QUARN_UNROLL
    for (uint32_t s = 0; s < 2; ++s) {
QUARN_UNROLL
      for (uint32_t j = 0; j < FPW; ++j) {
        const uint32_t f = warp + NW * j;
        mma_from_stage<16 * FM, 16 * FN>(acc[j], stage_a, stage_b, f / FN, f % FN, s);
      }
    }
    __syncthreads();
  }
}

// The lane's eight elements of a 16x16 int block stored row-major (ldm 16):
// row lane / 2, columns (lane % 2) * 8 ... + 7.
struct LaneSpan {
  uint32_t row;
  uint32_t col;
};
QUARN_DEVICE_INLINE LaneSpan lane_span() {
  const unsigned lane = threadIdx.x & 31u;
  return LaneSpan{lane >> 1, (lane & 1u) * 8u};
}

// XOR, in every lane, of the elements of `acc` whose row is below row_limit
// and whose column is below col_limit (local coordinates of the 16x16 block).
// scratch: 256 ints of this warp.
QUARN_DEVICE_INLINE uint32_t fragment_xor(const FragC& acc, int32_t* scratch, uint32_t row_limit,
                                          uint32_t col_limit) {
  wmma::store_matrix_sync(scratch, acc, 16, wmma::mem_row_major);
  __syncwarp();
  const LaneSpan s = lane_span();
  uint32_t x = 0;
  if (s.row < row_limit) {
QUARN_UNROLL
    for (uint32_t j = 0; j < 8; ++j) {
      if (s.col + j < col_limit) x ^= uint32_t(scratch[s.row * 16u + s.col + j]);
    }
  }
  __syncwarp();
  return warp_xor_all(x);
}

// Adds the 16x16 slice product in `acc` to C at (row0, col0), skipping rows
// at or beyond m and columns at or beyond n, and returns (in every lane) the
// XOR of the updated elements. delta_tile: 256 ints of this warp.
template <bool WANT_XOR = true>
QUARN_DEVICE_INLINE uint32_t add_block_to_c(const FragC& acc, int32_t* delta_tile, int32_t* c_acc, uint32_t m,
                                            uint32_t n, uint32_t row0, uint32_t col0) {
  wmma::store_matrix_sync(delta_tile, acc, 16, wmma::mem_row_major);
  __syncwarp();
  const LaneSpan s = lane_span();
  uint32_t x = 0;
  const uint32_t row = row0 + s.row;
  if (row < m) {
    int32_t* c_row = c_acc + size_t(row) * n;
QUARN_UNROLL
    for (uint32_t j = 0; j < 8; ++j) {
      const uint32_t col = col0 + s.col + j;
      if (col < n) {
        const int32_t v = int32_t(uint32_t(ld_global(c_row + col)) + uint32_t(delta_tile[s.row * 16u + s.col + j]));
        st_global(c_row + col, v);
        x ^= uint32_t(v);
      }
    }
  }
  __syncwarp();
  return WANT_XOR ? warp_xor_all(x) : 0u;
}

}  // namespace quarn_cuda
