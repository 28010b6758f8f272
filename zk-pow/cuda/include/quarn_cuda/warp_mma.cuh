#pragma once
// Warp-level tensor-core and asynchronous-copy instructions as inline
// functions: inline PTX on the device, the emulation (with the instructions'
// lane layouts, see quarn_cuda/emu/warp_matrix.hpp) on the host. nvcc's host
// pass sees empty bodies: these are device-only.

#include <quarn_cuda/platform.cuh>

#include <cstdint>
#if !defined(__CUDACC__)
#include <cstring>
#endif

namespace quarn_cuda {

#if defined(__CUDA_ARCH__)
__device__ __forceinline__ std::uint32_t shared_address(const void* p) {
  return static_cast<std::uint32_t>(__cvta_generic_to_shared(p));
}
#endif

// D = A * B + C for a 16x32 signed-byte A (row-major fragment), a 32x8
// signed-byte B (column-major fragment) and 32-bit C and D, wrapping.
// Lane layout (g = lane / 4, t = lane % 4, byte j of a register):
//   a[r]: A(g + 8 (r % 2), 4t + j + 16 (r / 2));  b[r]: B(4t + j + 16 r, g);
//   c[r], d[r]: C(g + 8 (r / 2), 2t + r % 2).
__device__ __forceinline__ void mma_m16n8k32_s8(std::int32_t (&d)[4], const std::uint32_t (&a)[4],
                                                const std::uint32_t (&b)[2], const std::int32_t (&c)[4]) {
#if defined(__CUDA_ARCH__)
  asm volatile(
      "mma.sync.aligned.m16n8k32.row.col.s32.s8.s8.s32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, "
      "{%10,%11,%12,%13};\n"
      : "=r"(d[0]), "=r"(d[1]), "=r"(d[2]), "=r"(d[3])
      : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]), "r"(c[0]), "r"(c[1]), "r"(c[2]),
        "r"(c[3]));
#elif !defined(__CUDACC__)
  ::quarn_cuda::emu::mma_m16n8k32_s8(d, a, b, c, false);
#endif
}

// The same with the sums clamped to the 32-bit range (.satfinite).
__device__ __forceinline__ void mma_m16n8k32_s8_satfinite(std::int32_t (&d)[4], const std::uint32_t (&a)[4],
                                                          const std::uint32_t (&b)[2],
                                                          const std::int32_t (&c)[4]) {
#if defined(__CUDA_ARCH__)
  asm volatile(
      "mma.sync.aligned.m16n8k32.row.col.satfinite.s32.s8.s8.s32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, "
      "{%10,%11,%12,%13};\n"
      : "=r"(d[0]), "=r"(d[1]), "=r"(d[2]), "=r"(d[3])
      : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]), "r"(c[0]), "r"(c[1]), "r"(c[2]),
        "r"(c[3]));
#elif !defined(__CUDACC__)
  ::quarn_cuda::emu::mma_m16n8k32_s8(d, a, b, c, true);
#endif
}

// ldmatrix: lane 8i + r passes the shared-memory address of row r (16 bytes)
// of 8x8 matrix i; register i of lane l receives row l / 4, bytes
// 4 (l % 4) .. 4 (l % 4) + 3 of matrix i. The _trans forms deliver the
// transposed 8x8 matrices of 16-bit elements instead.
__device__ __forceinline__ void ldmatrix_x4(std::uint32_t (&d)[4], const void* smem_row) {
#if defined(__CUDA_ARCH__)
  asm volatile("ldmatrix.sync.aligned.m8n8.x4.shared.b16 {%0,%1,%2,%3}, [%4];\n"
               : "=r"(d[0]), "=r"(d[1]), "=r"(d[2]), "=r"(d[3])
               : "r"(shared_address(smem_row)));
#elif !defined(__CUDACC__)
  ::quarn_cuda::emu::ldmatrix(d, smem_row, 4, false);
#endif
}

__device__ __forceinline__ void ldmatrix_x2(std::uint32_t (&d)[2], const void* smem_row) {
#if defined(__CUDA_ARCH__)
  asm volatile("ldmatrix.sync.aligned.m8n8.x2.shared.b16 {%0,%1}, [%2];\n"
               : "=r"(d[0]), "=r"(d[1])
               : "r"(shared_address(smem_row)));
#elif !defined(__CUDACC__)
  ::quarn_cuda::emu::ldmatrix(d, smem_row, 2, false);
#endif
}

__device__ __forceinline__ void ldmatrix_x1(std::uint32_t& d, const void* smem_row) {
#if defined(__CUDA_ARCH__)
  asm volatile("ldmatrix.sync.aligned.m8n8.x1.shared.b16 {%0}, [%1];\n" : "=r"(d) : "r"(shared_address(smem_row)));
#elif !defined(__CUDACC__)
  ::quarn_cuda::emu::ldmatrix(&d, smem_row, 1, false);
#endif
}

__device__ __forceinline__ void ldmatrix_x4_trans(std::uint32_t (&d)[4], const void* smem_row) {
#if defined(__CUDA_ARCH__)
  asm volatile("ldmatrix.sync.aligned.m8n8.x4.trans.shared.b16 {%0,%1,%2,%3}, [%4];\n"
               : "=r"(d[0]), "=r"(d[1]), "=r"(d[2]), "=r"(d[3])
               : "r"(shared_address(smem_row)));
#elif !defined(__CUDACC__)
  ::quarn_cuda::emu::ldmatrix(d, smem_row, 4, true);
#endif
}

__device__ __forceinline__ void ldmatrix_x2_trans(std::uint32_t (&d)[2], const void* smem_row) {
#if defined(__CUDA_ARCH__)
  asm volatile("ldmatrix.sync.aligned.m8n8.x2.trans.shared.b16 {%0,%1}, [%2];\n"
               : "=r"(d[0]), "=r"(d[1])
               : "r"(shared_address(smem_row)));
#elif !defined(__CUDACC__)
  ::quarn_cuda::emu::ldmatrix(d, smem_row, 2, true);
#endif
}

__device__ __forceinline__ void ldmatrix_x1_trans(std::uint32_t& d, const void* smem_row) {
#if defined(__CUDA_ARCH__)
  asm volatile("ldmatrix.sync.aligned.m8n8.x1.trans.shared.b16 {%0}, [%1];\n"
               : "=r"(d)
               : "r"(shared_address(smem_row)));
#elif !defined(__CUDACC__)
  ::quarn_cuda::emu::ldmatrix(&d, smem_row, 1, true);
#endif
}

// cp.async of 16 bytes from global to shared memory, bypassing L1. The host
// copies at once, which only makes the data visible earlier than the device
// would; the commit/wait calls keep their device meaning.
__device__ __forceinline__ void cp_async_16(void* smem_dst, const void* gmem_src) {
#if defined(__CUDA_ARCH__)
  asm volatile("cp.async.cg.shared.global [%0], [%1], 16;\n" ::"r"(shared_address(smem_dst)), "l"(gmem_src));
#elif !defined(__CUDACC__)
  ::quarn_cuda::emu::counters::cp_async(smem_dst, gmem_src, 16);
  std::memcpy(smem_dst, gmem_src, 16);
#endif
}

// As cp_async_16, copying src_bytes (0 to 16) and zero-filling the rest.
__device__ __forceinline__ void cp_async_16_zfill(void* smem_dst, const void* gmem_src, int src_bytes) {
#if defined(__CUDA_ARCH__)
  asm volatile("cp.async.cg.shared.global [%0], [%1], 16, %2;\n" ::"r"(shared_address(smem_dst)), "l"(gmem_src),
               "r"(src_bytes));
#elif !defined(__CUDACC__)
  const int n = src_bytes < 0 ? 0 : (src_bytes > 16 ? 16 : src_bytes);
  ::quarn_cuda::emu::counters::cp_async(smem_dst, gmem_src, static_cast<std::uint32_t>(n));
  if (n > 0) std::memcpy(smem_dst, gmem_src, static_cast<std::size_t>(n));
  std::memset(static_cast<unsigned char*>(smem_dst) + n, 0, static_cast<std::size_t>(16 - n));
#endif
}

__device__ __forceinline__ void cp_async_commit() {
#if defined(__CUDA_ARCH__)
  asm volatile("cp.async.commit_group;\n" ::);
#endif
}

// Waits until at most N committed groups are still in flight.
template <int N>
__device__ __forceinline__ void cp_async_wait() {
#if defined(__CUDA_ARCH__)
  asm volatile("cp.async.wait_group %0;\n" ::"n"(N));
#endif
}

__device__ __forceinline__ void cp_async_wait_all() {
#if defined(__CUDA_ARCH__)
  asm volatile("cp.async.wait_all;\n" ::);
#endif
}

}  // namespace quarn_cuda
