// K-checkpoint back-end for Hopper with 64x256x32 warp-group MMAs (variant
// `torvex_native`): 128 x 256 block tiles, 128-deep K steps, a three-stage
// TMA mainloop, as many persistent blocks as can be resident striding over the
// block tiles. One kernel per tiling: the 2x64 fragment tiling (each thread's
// accumulators are one tile), 16x16 tiles, and tiles of 64 or 128; a kernel
// that carried every epilogue would branch between warp-group MMAs, and ptxas
// would serialise them. The rank (256, 512 or 1024: whole K tiles per
// checkpoint) is a parameter of the launch.

#include <quarn_cuda/kcheckpoint/entry_points.h>
#include <quarn_cuda/kcheckpoint/warp_group_host.hpp>

#include "native/sm90/launch.cuh"
#include "native/sm90/warp_group_kernel.cuh"

#include <cstdio>

namespace quarn_native {

template <int BlockM, int BlockN, int BlockK>
struct KernelTraits {
  using TileShape = cute::Shape<cute::Int<BlockM>, cute::Int<BlockN>, cute::Int<BlockK>>;
  static constexpr int kBlockM = BlockM;
  static constexpr int kBlockN = BlockN;
  static constexpr int kBlockK = BlockK;
};

// The TMA mainloop of the block tile and what the epilogues need.
template <class Traits, int ClusterM, int ClusterN, int Stages>
struct CollectiveMainloop {
  using Collective = sm90::Int8Mainloop<typename Traits::TileShape,
                                        cute::Shape<cute::Int<ClusterM>, cute::Int<ClusterN>, cute::_1>, Stages>;

  struct Params {
    typename Collective::Params tma;
    int m;
    int n;
    int gemm_k;  // the K columns that reach a checkpoint
    int rank;
    std::uint32_t* fingerprints;
    std::uint32_t* partials;  // kept for the per-lane partial mode, which this build does not provide
    int tiles_n;
    int h;
    int w;
  };

  // A and Bt start at their first element, rows gemm_k bytes apart.
  static Params to_underlying_arguments(const std::int8_t* a, const std::int8_t* bt, int m, int n, int gemm_k,
                                        int rank, std::uint32_t* fingerprints, std::uint32_t* partials, int tiles_n,
                                        int h, int w) {
    return Params{sm90::mainloop_params<Collective>(a, bt, m, n, gemm_k, gemm_k),
                  m,
                  n,
                  (gemm_k / rank) * rank,
                  rank,
                  fingerprints,
                  partials,
                  tiles_n,
                  h,
                  w};
  }
};

}  // namespace quarn_native

namespace quarn_native_kernel {

constexpr int kSharedBytes = 148480;

template <class Params>
struct Work {
  const Params& mainloop;
  int tiles_m;
  int tiles_nb;
  int total;
};

// Block tiles b = blockIdx.x, blockIdx.x + G, ...; b covers block row b mod tiles_m.
template <class W>
struct BlockStride {
  const W& work;
  int tile;
  __device__ explicit BlockStride(const W& w) : work(w), tile(static_cast<int>(blockIdx.x)) {}
  __device__ bool valid() const { return tile < work.total; }
  __device__ void next() { tile += static_cast<int>(gridDim.x); }
  __device__ int m_tile() const { return tile % work.tiles_m; }
  __device__ int n_tile() const { return tile / work.tiles_m; }
};

template <class W, quarn_cuda::kcheckpoint::NativeTiling Tiling>
struct NativeEpilogue {
  using NativeTiling = quarn_cuda::kcheckpoint::NativeTiling;
  const W& work;
  quarn_cuda::kcheckpoint::StripPlace at{};
  quarn_cuda::kcheckpoint::StripSlots<256, 4> slots{};
  unsigned lane = 0;

  __device__ explicit NativeEpilogue(const W& w) : work(w) {}

  __device__ void begin_tile(int m_tile, int n_tile, int mma_thread) {
    const auto& p = work.mainloop;
    at = quarn_native::sm90::strip_place(128 * m_tile, 256 * n_tile, mma_thread, p.m, p.n, p.tiles_n, p.h, p.w);
    lane = static_cast<unsigned>(mma_thread % 32);
    if constexpr (Tiling == NativeTiling::Tiles64) slots.clear();
  }

  template <class Accum>
  __device__ void checkpoint(const Accum& accum, std::uint32_t q) {
    const auto acc = [&](int v) { return accum(v); };
    if constexpr (Tiling == NativeTiling::Fragment2x64) {
      quarn_cuda::kcheckpoint::fragment_2x64_checkpoint(acc, work.mainloop.fingerprints, at, lane, q);
    } else if constexpr (Tiling == NativeTiling::Tiles16x16) {
      quarn_cuda::kcheckpoint::strip_16x16_checkpoint(acc, work.mainloop.fingerprints, at, lane, q);
    } else {
      slots.checkpoint(acc, lane, q);
    }
  }

  __device__ void end_tile() {
    if constexpr (Tiling == NativeTiling::Tiles64) slots.flush(work.mainloop.fingerprints, at, lane);
  }
};

template <class Traits, quarn_cuda::kcheckpoint::NativeTiling Tiling, int ClusterM, int ClusterN, int Stages>
__global__ void __launch_bounds__(quarn_native::sm90::kThreads, 1)
    kernel_native(const __grid_constant__
                  typename quarn_native::CollectiveMainloop<Traits, ClusterM, ClusterN, Stages>::Params params,
                  int tiles_m, int tiles_nb, int total) {
#if defined(__CUDA_ARCH_FEAT_SM90_ALL)
  using Mainloop = quarn_native::CollectiveMainloop<Traits, ClusterM, ClusterN, Stages>;
  using W = Work<typename Mainloop::Params>;
  static_assert(sizeof(typename Mainloop::Collective::SharedStorage) <= kSharedBytes, "stages fit the launch");
  extern __shared__ __align__(128) char shared[];
  const W work{params, tiles_m, tiles_nb, total};
  // Checkpoints fall on K tile boundaries (the rank is a multiple of 128).
  quarn_native::sm90::warp_group_kcheckpoint<typename Mainloop::Collective, BlockStride<W>, NativeEpilogue<W, Tiling>,
                                             0>(work, params.tma, params.m, params.n, params.gemm_k, params.rank / 32,
                                                shared);
#endif
}

// Word i of out = XOR of partials 32 i ... 32 i + 31. Registered with the
// back-end for the per-lane partial mode; no entry point launches it.
__global__ void reduce_partials_16x16_kernel(const std::uint32_t* partials, std::uint32_t* out, int count) {
  for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < count;
       i += static_cast<int>(gridDim.x * blockDim.x)) {
    std::uint32_t x = 0;
    for (int j = 0; j < 32; ++j) x ^= partials[32 * static_cast<std::size_t>(i) + j];
    out[i] = x;
  }
}

template <quarn_cuda::kcheckpoint::NativeTiling Tiling>
bool launch_native(const std::int8_t* a, const std::int8_t* bt, std::uint32_t* fingerprints, std::uint32_t* partials,
                   int m, int n, int gemm_k, int rank, int tiles_n, int h, int w, cudaStream_t stream) {
  using Traits = quarn_native::KernelTraits<128, 256, 128>;
  using Mainloop = quarn_native::CollectiveMainloop<Traits, 1, 1, 3>;
  const typename Mainloop::Params params =
      Mainloop::to_underlying_arguments(a, bt, m, n, gemm_k, rank, fingerprints, partials, tiles_n, h, w);
  const auto kernel = &kernel_native<Traits, Tiling, 1, 1, 3>;
  cudaError_t e = cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, kSharedBytes);
  if (e != cudaSuccess) {
    std::fprintf(stderr, "torvex_native: smem attr %d (%s) for %d bytes\n", static_cast<int>(e), cudaGetErrorString(e),
                 kSharedBytes);
    return false;
  }
  int sms = 1, occupancy = 1;
  quarn_native::sm90::residency(kernel, quarn_native::sm90::kThreads, kSharedBytes, sms, occupancy);
  const quarn_cuda::kcheckpoint::NativeGrid grid = quarn_cuda::kcheckpoint::native_grid(sms, occupancy, m, n);
  e = cudaFuncSetAttribute(kernel, cudaFuncAttributeNonPortableClusterSizeAllowed, 1);
  if (e == cudaSuccess) {
    e = quarn_native::sm90::launch_with_cluster(kernel, dim3(grid.blocks, 1, 1), dim3(quarn_native::sm90::kThreads),
                                                dim3(1, 1, 1), kSharedBytes, stream, params, grid.tiles_m,
                                                grid.tiles_nb, grid.total);
  }
  if (e != cudaSuccess) {
    std::fprintf(stderr, "torvex_native: cluster launch failed st=%d\n", 11);
    return false;
  }
  return true;
}

}  // namespace quarn_native_kernel

extern "C" bool cutlass_gemm_int8_kcheckpoint_hopper_torvex_native(const std::int8_t* a, const std::int8_t* bt,
                                                                   std::uint32_t* fingerprints,
                                                                   std::uint32_t* partials, int m, int n,
                                                                   int /*lda*/, int /*k_begin*/, int gemm_k, int rank,
                                                                   int tiles_n, int h, int w, CUstream_st* stream) {
  using namespace quarn_cuda::kcheckpoint;
  if (!native_rank_ok(rank)) return false;
  // Shapes no epilogue of this kernel folds, and operands TMA cannot read,
  // are refused like a launch the device would not take. The fragment
  // epilogue stores without bounds checks: its m and n are whole 256 blocks.
  const auto misaligned = [](const void* p) { return (reinterpret_cast<std::uintptr_t>(p) & 15u) != 0; };
  const NativeTiling tiling = native_tiling(h, w);
  const bool partial_fragment_blocks = tiling == NativeTiling::Fragment2x64 && (m % 256 != 0 || n % 256 != 0);
  if (tiling == NativeTiling::Unsupported || partial_fragment_blocks || m <= 0 || n <= 0 || gemm_k < rank ||
      misaligned(a) || misaligned(bt) || fingerprints == nullptr) {
    std::fprintf(stderr, "torvex_native: cluster launch failed st=%d\n", 11);
    return false;
  }
  using quarn_native_kernel::launch_native;
  switch (tiling) {
    case NativeTiling::Fragment2x64:
      return launch_native<NativeTiling::Fragment2x64>(a, bt, fingerprints, partials, m, n, gemm_k, rank, tiles_n, h,
                                                       w, stream);
    case NativeTiling::Tiles16x16:
      return launch_native<NativeTiling::Tiles16x16>(a, bt, fingerprints, partials, m, n, gemm_k, rank, tiles_n, h, w,
                                                     stream);
    default:
      return launch_native<NativeTiling::Tiles64>(a, bt, fingerprints, partials, m, n, gemm_k, rank, tiles_n, h, w,
                                                  stream);
  }
}
