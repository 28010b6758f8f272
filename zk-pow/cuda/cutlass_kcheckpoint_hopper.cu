// K-checkpoint back-end for Hopper on warp MMA (variant `hopper`): the warp-MMA
// kernel for tiles whose sides are multiples of 64 (no 16x16 epilogue). One
// source, two builds: nvcc for the GPU, the host compiler on the emulated
// device.

#include <quarn_cuda/platform.cuh>

#include <quarn_cuda/kcheckpoint/entry_points.h>
#include <quarn_cuda/kcheckpoint/warp_mma_entry.hpp>
#include <quarn_cuda/kcheckpoint/warp_mma_kernel.cuh>

namespace quarn_cutlass_kcheckpoint_hopper {

using KernelParams = quarn_cuda::kcheckpoint::WarpMmaParams;

QUARN_DYNAMIC_SHARED(unsigned char, dynamic_smem);

template <int N>
__global__ void __launch_bounds__(256, 1) kcheckpoint_kernel(KernelParams params) {
  quarn_cuda::kcheckpoint::warp_mma_kcheckpoint<false, N>(params, dynamic_smem);
}

}  // namespace quarn_cutlass_kcheckpoint_hopper

QUARN_NATIVE_ENTRIES_BEGIN

bool cutlass_gemm_int8_kcheckpoint_hopper(const std::int8_t* a, const std::int8_t* bt, std::uint32_t* fingerprints,
                                          int m, int n, int lda, int k_begin, int gemm_k, int rank, int tiles_n,
                                          int h, int w, CUstream_st* stream) {
  return quarn_cuda::kcheckpoint::run_warp_mma_entry(
      {"cutlass_gemm_int8_kcheckpoint_hopper", false},
      [](auto steps) { return &quarn_cutlass_kcheckpoint_hopper::kcheckpoint_kernel<decltype(steps)::value>; }, a,
      bt, fingerprints, m, n, lda, k_begin, gemm_k, rank, tiles_n, h, w, stream);
}

QUARN_NATIVE_ENTRIES_END
