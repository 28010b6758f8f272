// K-checkpoint back-end for Hopper on warp-group MMA with 128-deep K tiles
// (variant `hopper_torvex`): one 128 x 128 tile per block, 2 x 2 clusters, a
// five-stage 128x128x128 mainloop; checkpoints may fall inside a K tile
// (rank 32 or 64) or span several (multiples of 128).

#include <quarn_cuda/kcheckpoint/entry_points.h>
#include <quarn_cuda/kcheckpoint/warp_group_host.hpp>
#include <quarn_cuda/kcheckpoint/warp_group_launch.cuh>

#include "native/sm90/launch.cuh"
#include "native/sm90/warp_group_kernel.cuh"

namespace quarn_hopper_torvex {

using TileShape = cute::Shape<cute::_128, cute::_128, cute::_128>;
using ClusterShape = cute::Shape<cute::_2, cute::_2, cute::_1>;
using Mainloop = quarn_native::sm90::Int8Mainloop<TileShape, ClusterShape, 5>;

constexpr int kSharedBytes = 163968;
static_assert(sizeof(Mainloop::SharedStorage) == kSharedBytes, "the launch's shared memory is the mainloop's stages and barriers");

struct KernelParams : quarn_cuda::kcheckpoint::WarpGroupParams<Mainloop> {
  int tile_count;  // (m/128)(n/128)
  int tiles_m;     // m/128
};

// CheckpointBlocks: 32-deep MMAs per checkpoint for rank 32 (1) and 64 (2),
// whose checkpoints fall inside a K tile; 0 for multiples of 128.
template <int CheckpointBlocks>
__global__ void __launch_bounds__(quarn_native::sm90::kThreads, 1)
    kcheckpoint_torvex_kernel(const __grid_constant__ KernelParams params) {
#if defined(__CUDA_ARCH_FEAT_SM90_ALL)
  extern __shared__ __align__(128) char shared[];
  quarn_native::sm90::warp_group_kcheckpoint<Mainloop, quarn_native::sm90::GridTile<KernelParams>,
                                             quarn_native::sm90::StripEpilogue128<KernelParams>, CheckpointBlocks>(
      params, params.mainloop, params.m, params.n, params.gemm_k, params.k_steps_per_checkpoint, shared);
#endif
}

}  // namespace quarn_hopper_torvex

extern "C" bool cutlass_gemm_int8_kcheckpoint_hopper_torvex(const std::int8_t* a, const std::int8_t* bt,
                                                            std::uint32_t* fingerprints, int m, int n, int lda,
                                                            int k_begin, int gemm_k, int rank, int tiles_n, int h,
                                                            int w, CUstream_st* stream) {
  using namespace quarn_cuda::kcheckpoint;
  using quarn_hopper_torvex::kSharedBytes;
  if (!torvex_shape_ok(m, n, gemm_k, rank, h, w)) return false;
  if (!operands_aligned("hopper_torvex", a, bt, lda, k_begin)) return false;
  const quarn_hopper_torvex::KernelParams params{
      {m, n, gemm_k,
       quarn_native::sm90::mainloop_params<quarn_hopper_torvex::Mainloop>(a + k_begin, bt + k_begin, m, n, gemm_k, lda),
       fingerprints, tiles_n, h, w, rank / 32},
      (m / 128) * (n / 128),
      m / 128};
  const auto kernel = rank == 32   ? &quarn_hopper_torvex::kcheckpoint_torvex_kernel<1>
                      : rank == 64 ? &quarn_hopper_torvex::kcheckpoint_torvex_kernel<2>
                                   : &quarn_hopper_torvex::kcheckpoint_torvex_kernel<0>;
  if (!allow_dynamic_shared("hopper_torvex", kernel, kSharedBytes)) return false;
  if (!cluster_grid_ok("hopper_torvex", m, n)) return false;
  return launched("hopper_torvex cluster", quarn_native::sm90::launch_with_cluster(
                                               kernel, dim3(m / 128, n / 128, 1), dim3(quarn_native::sm90::kThreads),
                                               dim3(2, 2, 1), kSharedBytes, stream, params));
}
