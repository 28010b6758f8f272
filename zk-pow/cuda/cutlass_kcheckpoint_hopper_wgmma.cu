// K-checkpoint back-end for Hopper on warp-group MMA (variant `hopper_wgmma`):
// one 128 x 128 tile per block, 2 x 2 clusters sharing their A and Bt tiles
// through TMA multicast, a six-stage 128x128x64 mainloop; 128 x 128 tiles only.

#include <quarn_cuda/kcheckpoint/entry_points.h>
#include <quarn_cuda/kcheckpoint/warp_group_host.hpp>
#include <quarn_cuda/kcheckpoint/warp_group_launch.cuh>

#include "native/sm90/launch.cuh"
#include "native/sm90/warp_group_kernel.cuh"

namespace quarn_hopper_wgmma {

using TileShape = cute::Shape<cute::_128, cute::_128, cute::_64>;
using ClusterShape = cute::Shape<cute::_2, cute::_2, cute::_1>;
using Mainloop = quarn_native::sm90::Int8Mainloop<TileShape, ClusterShape, 6>;

constexpr int kSharedBytes = 98432;
static_assert(sizeof(Mainloop::SharedStorage) == kSharedBytes, "the launch's shared memory is the mainloop's stages and barriers");

struct KernelParams : quarn_cuda::kcheckpoint::WarpGroupParams<Mainloop> {};

__global__ void __launch_bounds__(quarn_native::sm90::kThreads, 1)
    kcheckpoint_wgmma_kernel(const __grid_constant__ KernelParams params) {
#if defined(__CUDA_ARCH_FEAT_SM90_ALL)
  extern __shared__ __align__(128) char shared[];
  quarn_native::sm90::warp_group_kcheckpoint<Mainloop, quarn_native::sm90::GridTile<KernelParams>,
                                             quarn_native::sm90::StripEpilogue128<KernelParams>, 0>(
      params, params.mainloop, params.m, params.n, params.gemm_k, 2 * params.k_steps_per_checkpoint, shared);
#endif
}

}  // namespace quarn_hopper_wgmma

extern "C" bool cutlass_gemm_int8_kcheckpoint_hopper_wgmma(const std::int8_t* a, const std::int8_t* bt,
                                                           std::uint32_t* fingerprints, int m, int n, int lda,
                                                           int k_begin, int gemm_k, int rank, int tiles_n, int h,
                                                           int w, CUstream_st* stream) {
  using namespace quarn_cuda::kcheckpoint;
  using quarn_hopper_wgmma::kSharedBytes;
  if (!wgmma_shape_ok(m, n, gemm_k, rank, h, w)) return false;
  if (!operands_aligned("hopper_wgmma", a, bt, lda, k_begin)) return false;
  const quarn_hopper_wgmma::KernelParams params{
      {m, n, gemm_k,
       quarn_native::sm90::mainloop_params<quarn_hopper_wgmma::Mainloop>(a + k_begin, bt + k_begin, m, n, gemm_k, lda),
       fingerprints, tiles_n, 128, 128, rank / 64}};
  if (!cluster_grid_ok("hopper_wgmma", m, n)) return false;
  const auto kernel = &quarn_hopper_wgmma::kcheckpoint_wgmma_kernel;
  if (!allow_dynamic_shared("hopper_wgmma", kernel, kSharedBytes)) return false;
  return launched("hopper_wgmma cluster", quarn_native::sm90::launch_with_cluster(
                                              kernel, dim3(m / 128, n / 128, 1), dim3(quarn_native::sm90::kThreads),
                                              dim3(2, 2, 1), kSharedBytes, stream, params));
}
