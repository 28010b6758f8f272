// K-checkpoint back-end for Hopper on warp-group MMA with persistent clusters
// (variant `hopper_persistent`): as many 2 x 2 clusters as can be resident
// stride over the 256 x 256 cluster tiles; tiles with h and w in {64, 128}.

#include <quarn_cuda/kcheckpoint/entry_points.h>
#include <quarn_cuda/kcheckpoint/warp_group_host.hpp>
#include <quarn_cuda/kcheckpoint/warp_group_launch.cuh>

#include "native/sm90/launch.cuh"
#include "native/sm90/warp_group_kernel.cuh"

namespace quarn_hopper_persistent {

using TileShape = cute::Shape<cute::_128, cute::_128, cute::_64>;
using ClusterShape = cute::Shape<cute::_2, cute::_2, cute::_1>;
using Mainloop = quarn_native::sm90::Int8Mainloop<TileShape, ClusterShape, 6>;

constexpr int kSharedBytes = 98432;
static_assert(sizeof(Mainloop::SharedStorage) == kSharedBytes, "the launch's shared memory is the mainloop's stages and barriers");

struct KernelParams : quarn_cuda::kcheckpoint::WarpGroupParams<Mainloop> {
  int tile_count;     // (m/128)(n/128)
  int tiles_m;        // m/128
  int cluster_count;  // (m/256)(n/256)
  int clusters_m;     // m/256
};

// Cluster c (grid row pair 2c, 2c + 1) takes cluster tiles c, c + C, ...;
// its block (x, y mod 2) the 128 x 128 tile at that place of the 256 x 256 one.
struct ClusterStride {
  const KernelParams& p;
  int cluster_tile;
  int stride;
  __device__ explicit ClusterStride(const KernelParams& params)
      : p(params), cluster_tile(static_cast<int>(blockIdx.y / 2)), stride(static_cast<int>(gridDim.y / 2)) {}
  __device__ bool valid() const { return cluster_tile < p.cluster_count; }
  __device__ void next() { cluster_tile += stride; }
  __device__ int m_tile() const { return 2 * (cluster_tile % p.clusters_m) + static_cast<int>(blockIdx.x % 2); }
  __device__ int n_tile() const { return 2 * (cluster_tile / p.clusters_m) + static_cast<int>(blockIdx.y % 2); }
};

__global__ void __launch_bounds__(quarn_native::sm90::kThreads, 1)
    kcheckpoint_persistent_kernel(const __grid_constant__ KernelParams params) {
#if defined(__CUDA_ARCH_FEAT_SM90_ALL)
  extern __shared__ __align__(128) char shared[];
  quarn_native::sm90::warp_group_kcheckpoint<Mainloop, ClusterStride,
                                             quarn_native::sm90::StripEpilogue128<KernelParams>, 0>(
      params, params.mainloop, params.m, params.n, params.gemm_k, 2 * params.k_steps_per_checkpoint, shared);
#endif
}

}  // namespace quarn_hopper_persistent

extern "C" bool cutlass_gemm_int8_kcheckpoint_hopper_persistent(const std::int8_t* a, const std::int8_t* bt,
                                                                std::uint32_t* fingerprints, int m, int n, int lda,
                                                                int k_begin, int gemm_k, int rank, int tiles_n,
                                                                int h, int w, CUstream_st* stream) {
  using namespace quarn_cuda::kcheckpoint;
  using quarn_hopper_persistent::kSharedBytes;
  if (!persistent_shape_ok(m, n, gemm_k, rank, h, w)) return false;
  if (!operands_aligned("hopper_persistent", a, bt, lda, k_begin)) return false;
  quarn_hopper_persistent::KernelParams params{
      {m, n, gemm_k,
       quarn_native::sm90::mainloop_params<quarn_hopper_persistent::Mainloop>(a + k_begin, bt + k_begin, m, n, gemm_k,
                                                                              lda),
       fingerprints, tiles_n, h, w, rank / 64},
      0,
      m / 128,
      0,
      m / 256};
  const auto kernel = &quarn_hopper_persistent::kcheckpoint_persistent_kernel;
  if (!allow_dynamic_shared("hopper_persistent", kernel, kSharedBytes)) return false;
  int sms = 1, occupancy = 1;
  quarn_native::sm90::residency(kernel, quarn_native::sm90::kThreads, kSharedBytes, sms, occupancy);
  if (!cluster_grid_ok("hopper_persistent(cluster-stride)", m, n)) return false;
  const PersistentGrid grid = persistent_grid(sms, occupancy, m, n);
  params.tile_count = grid.tile_count;
  params.cluster_count = grid.cluster_count;
  return launched("hopper_persistent cluster-stride",
                  quarn_native::sm90::launch_with_cluster(kernel, dim3(grid.grid_x, grid.grid_y, 1),
                                                          dim3(quarn_native::sm90::kThreads), dim3(2, 2, 1),
                                                          kSharedBytes, stream, params));
}
