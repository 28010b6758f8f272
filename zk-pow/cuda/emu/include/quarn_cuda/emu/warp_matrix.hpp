#pragma once
// Host versions of the warp-wide matrix instructions behind quarn_cuda/warp_mma.cuh,
// with the lane layouts of the hardware instructions (as CuTe's
// SM80_16x8x32_S32S8S8S32_TN and SM75_U32x{1,2,4}_LDSM_N / SM75_U16x{2,4,8}_LDSM_T
// traits state them). Each is a collective of the whole warp.

#include <cstdint>

namespace quarn_cuda::emu {

// mma.sync.aligned.m16n8k32.row.col.s32.s8.s8.s32 (optionally .satfinite).
// With g = lane / 4 and t = lane % 4, byte j of a register:
//   a[r]: A row g + 8 (r % 2), column 4t + j + 16 (r / 2)       (A is 16x32)
//   b[r]: B column g, row 4t + j + 16 r                          (B is 32x8)
//   c[r], d[r]: C row g + 8 (r / 2), column 2t + r % 2           (C is 16x8)
void mma_m16n8k32_s8(std::int32_t* d, const std::uint32_t* a, const std::uint32_t* b, const std::int32_t* c,
                     bool satfinite);

// ldmatrix.sync.aligned.m8n8.x{count}[.trans].shared.b16: lane 8i + r gives the
// address of row r of matrix i (16 bytes). Without trans, register i of lane l
// holds bytes 4 (l % 4) .. 4 (l % 4) + 3 of row l / 4 of matrix i; with trans it
// holds the 16-bit elements (row 2 (l % 4), column l / 4) and (row 2 (l % 4) + 1,
// column l / 4), the first in the low half.
void ldmatrix(std::uint32_t* d, const void* row_address, int count, bool trans);

}  // namespace quarn_cuda::emu
