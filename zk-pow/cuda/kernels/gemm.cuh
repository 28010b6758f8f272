#pragma once
// One slice of the checkpointed product added to C, one thread per element.

#include "common.cuh"

namespace quarn_cuda {

// Sum over [start, start + len) of a[c] * b[c] as signed bytes, on packed words.
// Requires a, b and start to be 4-byte aligned and len a multiple of 4.
QUARN_DEVICE_INLINE int32_t dot_packed(const int8_t* a, const int8_t* b, uint32_t len) {
  const uint32_t* aw = reinterpret_cast<const uint32_t*>(a);
  const uint32_t* bw = reinterpret_cast<const uint32_t*>(b);
  const uint32_t words = len / 4u;
  int32_t sum = 0;
  uint32_t w = 0;
  for (; w + 4u <= words; w += 4u) {
    sum = dot4_s8(aw[w + 0], bw[w + 0], sum);
    sum = dot4_s8(aw[w + 1], bw[w + 1], sum);
    sum = dot4_s8(aw[w + 2], bw[w + 2], sum);
    sum = dot4_s8(aw[w + 3], bw[w + 3], sum);
  }
  for (; w < words; ++w) sum = dot4_s8(aw[w], bw[w], sum);
  return sum;
}

// The same sum bytewise: four bytes per iteration and a tail of up to three.
QUARN_DEVICE_INLINE int32_t dot_bytes(const int8_t* a, const int8_t* b, uint32_t len) {
  int32_t sum = 0;
  uint32_t c = 0;
  for (; c + 4u <= len; c += 4u) {
    sum += int32_t(a[c + 0]) * int32_t(b[c + 0]);
    sum += int32_t(a[c + 1]) * int32_t(b[c + 1]);
    sum += int32_t(a[c + 2]) * int32_t(b[c + 2]);
    sum += int32_t(a[c + 3]) * int32_t(b[c + 3]);
  }
  for (; c < len; ++c) sum += int32_t(a[c]) * int32_t(b[c]);
  return sum;
}

// Packed words need aligned rows and slice start, not only a length multiple of 4.
QUARN_DEVICE_INLINE bool packed_dot_allowed(const int8_t* a, const int8_t* b, uint32_t k, uint32_t start,
                                            uint32_t len) {
  return (len & 3u) == 0 && (k & 3u) == 0 && (start & 3u) == 0 && (reinterpret_cast<uintptr_t>(a) & 3u) == 0 &&
         (reinterpret_cast<uintptr_t>(b) & 3u) == 0;
}

}  // namespace quarn_cuda

// C[i][j] += dot(a_noisy row i, bt_noisy row j) over the slice; block i owns
// row i, its threads stride over the columns.
extern "C" __global__ void int8_gemm_accumulate_kernel(const int8_t* a_noisy, const int8_t* bt_noisy, int32_t* c_acc,
                                                       uint32_t m, uint32_t n, uint32_t k, uint32_t slice_start,
                                                       uint32_t slice_len) {
  using namespace quarn_cuda;
  const bool packed = packed_dot_allowed(a_noisy, bt_noisy, k, slice_start, slice_len);
  for (uint32_t i = blockIdx.x; i < m; i += gridDim.x) {
    const int8_t* a_row = a_noisy + size_t(i) * k + slice_start;
    for (uint32_t j = threadIdx.x; j < n; j += blockDim.x) {
      const int8_t* b_row = bt_noisy + size_t(j) * k + slice_start;
      const int32_t sum = packed ? dot_packed(a_row, b_row, slice_len) : dot_bytes(a_row, b_row, slice_len);
      atomicAdd(c_acc + size_t(i) * n + j, sum);
    }
  }
}
