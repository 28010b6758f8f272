#pragma once
// The body shared by the warp-group K-checkpoint kernels (sm_90a): CUTLASS's
// SM90 TMA warp-specialised mainloop collective loads A and Bt tiles into a
// multistage shared-memory pipeline (one producer warp), two consumer warp
// groups multiply them with warp-group MMAs into accumulators that live for
// the whole K range of a block tile, and a fingerprint epilogue runs after
// every checkpoint's K steps. C is never stored.
//
// The consumers run their own loop rather than the collective's mma(): that
// one restarts the accumulators at every call, and the running sums must
// survive from one checkpoint to the next.

#include <quarn_cuda/kcheckpoint/warp_group_epilogue.cuh>

#include <cute/tensor.hpp>
#include <cutlass/arch/reg_reconfig.h>
#include <cutlass/cutlass.h>
#include <cutlass/gemm/collective/collective_builder.hpp>
#include <cutlass/gemm/dispatch_policy.hpp>
#include <cutlass/pipeline/pipeline.hpp>

#include <cstdint>

namespace quarn_native::sm90 {

// A (m x k, row-major) and Bt (n x k, row-major: B column-major), 16-byte
// TMA accesses, s32 accumulators; two consumer warp groups split the tile's
// rows (KernelTmaWarpSpecializedCooperative).
template <class TileShape, class ClusterShape, int Stages>
using Int8Mainloop = typename cutlass::gemm::collective::CollectiveBuilder<
    cutlass::arch::Sm90, cutlass::arch::OpClassTensorOp, std::int8_t, cutlass::layout::RowMajor, 16, std::int8_t,
    cutlass::layout::ColumnMajor, 16, std::int32_t, TileShape, ClusterShape,
    cutlass::gemm::collective::StageCount<Stages>, cutlass::gemm::KernelTmaWarpSpecializedCooperative>::CollectiveOp;

inline constexpr int kThreads = 384;
inline constexpr int kConsumerThreads = 256;
inline constexpr std::uint32_t kProducerRegisters = 40;
inline constexpr std::uint32_t kConsumerRegisters = 232;

// The mainloop's parameters for A and Bt starting at their first K column,
// rows lda bytes apart (encodes the TMA descriptors on the host).
template <class Mainloop>
typename Mainloop::Params mainloop_params(const std::int8_t* a, const std::int8_t* bt, int m, int n, int gemm_k,
                                          int lda) {
  using StrideA = typename Mainloop::StrideA;
  using StrideB = typename Mainloop::StrideB;
  const StrideA da = cute::make_stride(static_cast<std::int64_t>(lda), cute::Int<1>{}, std::int64_t(0));
  const StrideB db = cute::make_stride(static_cast<std::int64_t>(lda), cute::Int<1>{}, std::int64_t(0));
  const typename Mainloop::Arguments args{a, da, bt, db};
  return Mainloop::to_underlying_arguments(cute::make_shape(m, n, gemm_k, 1), args, nullptr);
}

// What the body needs from a kernel: the mainloop parameters and shape, the
// block tiles this block works on, and the epilogue.
//
// Schedule: valid(), next(), m_tile(), n_tile() over the block's work tiles.
// Epilogue: begin_tile(m_tile, n_tile, consumer thread), checkpoint(accum, q),
// end_tile().
//
// CheckpointBlocks is the number of 32-deep MMAs per checkpoint when a
// checkpoint falls inside a K tile (it divides the tile's MMAs), or 0 when
// checkpoints fall on K tile boundaries; kblocks_per_checkpoint (rank / 32) is
// then a multiple of the tile's MMAs.
//
// The tensor cores stay busy only if ptxas need not serialise the warp-group
// MMAs: from a K tile's wgmma.fence to its wgmma.wait_group the accumulators
// are touched by nothing but the MMAs, which are issued back to back in
// straight-line code, and the wait keeps one tile's batch in flight. Every
// branch (checkpoint or not) and every epilogue lies outside that span.
template <class Mainloop, class Schedule, class Epilogue, int CheckpointBlocks, class Params>
CUTLASS_DEVICE void warp_group_kcheckpoint(const Params& p, const typename Mainloop::Params& mainloop, int m, int n,
                                           int gemm_k, int kblocks_per_checkpoint, char* smem) {
  using namespace cute;
  using SharedStorage = typename Mainloop::SharedStorage;
  using Pipeline = typename Mainloop::MainloopPipeline;
  using PipelineState = typename Mainloop::PipelineState;
  using TiledMma = typename Mainloop::TiledMma;
  using TileShape = typename Mainloop::TileShape;
  using ClusterShape = typename Mainloop::DispatchPolicy::ClusterShape;
  constexpr int kBlocksPerTile = size<2>(TileShape{}) / 32;  // 32-deep MMAs per K tile

  SharedStorage& shared = *reinterpret_cast<SharedStorage*>(smem);
  const int thread_idx = static_cast<int>(threadIdx.x);
  const int warp_group = cutlass::canonical_warp_group_idx();
  const int warp_idx = cutlass::canonical_warp_idx_sync();
  const int warp_in_group = warp_idx % cutlass::NumWarpsPerWarpGroup;
  const int lane = cutlass::canonical_lane_idx();

  if (warp_idx == 0 && cute::elect_one_sync()) Mainloop::prefetch_tma_descriptors(mainloop);

  typename Pipeline::Params pipeline_params;
  if (warp_group == 0 && warp_in_group == 0) pipeline_params.role = Pipeline::ThreadCategory::Producer;
  if (warp_group != 0) pipeline_params.role = Pipeline::ThreadCategory::Consumer;
  pipeline_params.is_leader = thread_idx % cutlass::NumThreadsPerWarpGroup == 0;
  pipeline_params.num_consumers = kConsumerThreads;
  pipeline_params.transaction_bytes = mainloop.tma_transaction_bytes;
  Pipeline pipeline(shared.pipeline, pipeline_params, ClusterShape{});

  // Every block of the cluster sees the barriers initialised.
  if constexpr (size(ClusterShape{}) > 1) {
    cute::cluster_arrive_relaxed();
    cute::cluster_wait();
  } else {
    __syncthreads();
  }

  Mainloop collective;
  const auto problem = make_shape(m, n, gemm_k, 1);
  const auto load_inputs = collective.load_init(problem, mainloop);
  const int k_tiles = gemm_k / size<2>(TileShape{});

  if (warp_group == 0) {
    cutlass::arch::warpgroup_reg_dealloc<kProducerRegisters>();
    if (warp_in_group == 0) {
      PipelineState write_state = cutlass::make_producer_start_state<Pipeline>();
      const uint32_t rank_in_cluster = cute::block_rank_in_cluster();
      for (Schedule s(p); s.valid(); s.next()) {
        const auto block = make_coord(s.m_tile(), s.n_tile(), _, 0);
        auto k_iter = cute::make_coord_iterator(shape<3>(get<0>(load_inputs)));
        collective.load(mainloop, pipeline, write_state, load_inputs, block, k_iter, k_tiles, lane, rank_in_cluster,
                        shared.tensors);
        write_state.advance(k_tiles);
      }
      // No block of the cluster leaves while its partners may still write
      // into its shared memory.
      collective.load_tail(pipeline, write_state);
    }
    return;
  }

  cutlass::arch::warpgroup_reg_alloc<kConsumerRegisters>();
  const int mma_thread = thread_idx - cutlass::NumThreadsPerWarpGroup;
  TiledMma tiled_mma;
  auto group_mma = tiled_mma.get_slice((mma_thread / cutlass::NumThreadsPerWarpGroup) * cutlass::NumThreadsPerWarpGroup);
  Tensor sA = make_tensor(make_smem_ptr(shared.tensors.smem_A.data()), typename Mainloop::SmemLayoutA{});
  Tensor sB = make_tensor(make_smem_ptr(shared.tensors.smem_B.data()), typename Mainloop::SmemLayoutB{});
  Tensor tCrA = group_mma.make_fragment_A(group_mma.partition_A(sA));  // (MMA, MMA_M, MMA_K, PIPE)
  Tensor tCrB = group_mma.make_fragment_B(group_mma.partition_B(sB));  // (MMA, MMA_N, MMA_K, PIPE)
  Tensor accum = partition_fragment_C(tiled_mma, take<0, 2>(TileShape{}));
  static_assert(size<1>(decltype(accum){}) == 1 && size<2>(decltype(accum){}) == 1,
                "one warp-group MMA covers the consumer's share of the tile");
  static_assert(size<2>(decltype(tCrA){}) == kBlocksPerTile, "32-deep MMAs per K tile");
  // Each consumer thread's fragment is that of one 64 x N warp-group MMA, the
  // layout the epilogues are written for.
  static_assert(size<0>(typename TiledMma::AtomShape_MNK{}) == 64 &&
                    size<1>(typename TiledMma::AtomShape_MNK{}) == size<1>(TileShape{}) &&
                    size<0>(TileShape{}) == 128,
                "two consumer warp groups of 64 x N each");

  constexpr bool kInsideTile = CheckpointBlocks != 0;
  constexpr int kGroup = kInsideTile ? CheckpointBlocks : kBlocksPerTile;
  static_assert(kBlocksPerTile % kGroup == 0, "a checkpoint inside a K tile divides its MMAs");
  const int tiles_per_checkpoint = kInsideTile ? 1 : kblocks_per_checkpoint / kBlocksPerTile;

  PipelineState read_state;
  PipelineState release_state;
  Epilogue epilogue(p);
  for (Schedule s(p); s.valid(); s.next()) {
    epilogue.begin_tile(s.m_tile(), s.n_tile(), mma_thread);
    clear(accum);
    int unreleased = 0;  // stages read whose MMAs may still be running
    const auto release = [&](int count) {
      for (; count > 0; --count) {
        pipeline.consumer_release(release_state);
        ++release_state;
      }
    };
    int tiles_in_checkpoint = 0;
    std::uint32_t q = 0;
    for (int kt = 0; kt < k_tiles; ++kt) {
      pipeline.consumer_wait(read_state, pipeline.consumer_try_wait(read_state));
      const int stage = read_state.index();
      if constexpr (kInsideTile) {
        // Each group of MMAs completes a checkpoint, whose values the
        // epilogue needs at once.
        CUTLASS_PRAGMA_UNROLL
        for (int group = 0; group < kBlocksPerTile / kGroup; ++group) {
          warpgroup_fence_operand(accum);
          warpgroup_arrive();
          CUTLASS_PRAGMA_UNROLL
          for (int kb = group * kGroup; kb < (group + 1) * kGroup; ++kb) {
            cute::gemm(tiled_mma, tCrA(_, _, kb, stage), tCrB(_, _, kb, stage), accum);
          }
          warpgroup_commit_batch();
          warpgroup_wait<0>();
          warpgroup_fence_operand(accum);
          epilogue.checkpoint(accum, q++);
        }
        release(unreleased + 1);
        unreleased = 0;
      } else {
        warpgroup_fence_operand(accum);
        warpgroup_arrive();
        CUTLASS_PRAGMA_UNROLL
        for (int kb = 0; kb < kBlocksPerTile; ++kb) {
          cute::gemm(tiled_mma, tCrA(_, _, kb, stage), tCrB(_, _, kb, stage), accum);
        }
        warpgroup_commit_batch();
        if (++tiles_in_checkpoint == tiles_per_checkpoint) {
          // C_q is complete in the registers once this batch is; every stage
          // read so far is free.
          warpgroup_wait<0>();
          warpgroup_fence_operand(accum);
          release(unreleased + 1);
          unreleased = 0;
          epilogue.checkpoint(accum, q++);
          tiles_in_checkpoint = 0;
        } else {
          // This tile's batch stays in flight; the one before it is done.
          warpgroup_wait<1>();
          warpgroup_fence_operand(accum);
          release(unreleased);
          unreleased = 1;
        }
      }
      ++read_state;
    }
    warpgroup_wait<0>();
    release(unreleased);
    epilogue.end_tile();
  }
}

// Which tile of which shape a consumer thread's strip lies in.
CUTLASS_DEVICE quarn_cuda::kcheckpoint::StripPlace strip_place(int tile_row0, int tile_col0, int mma_thread, int m,
                                                              int n, int tiles_n, int h, int w) {
  const int group = mma_thread / 128;
  const int warp = (mma_thread % 128) / 32;
  return quarn_cuda::kcheckpoint::StripPlace{tile_row0 + 64 * group + 16 * warp, tile_col0, m, n, tiles_n, h, w};
}

// The strip epilogue of the 128 x 128 tiles (h and w in {64, 128}): each
// 16 x 128 strip folds its two 64-column halves in lane registers and
// flushes them at the end of the tile.
template <class Params>
struct StripEpilogue128 {
  const Params& p;
  quarn_cuda::kcheckpoint::StripPlace at{};
  quarn_cuda::kcheckpoint::StripSlots<128, 2> slots{};
  unsigned lane = 0;

  CUTLASS_DEVICE explicit StripEpilogue128(const Params& params) : p(params) {}

  CUTLASS_DEVICE void begin_tile(int m_tile, int n_tile, int mma_thread) {
    at = strip_place(128 * m_tile, 128 * n_tile, mma_thread, p.m, p.n, p.tiles_n, p.h, p.w);
    lane = static_cast<unsigned>(mma_thread % 32);
    slots.clear();
  }

  template <class Accum>
  CUTLASS_DEVICE void checkpoint(const Accum& accum, std::uint32_t q) {
    slots.checkpoint([&](int v) { return accum(v); }, lane, q);
  }

  CUTLASS_DEVICE void end_tile() { slots.flush(p.fingerprints, at, lane); }
};

// One 128 x 128 tile per block: block (x, y) of the grid.
template <class Params>
struct GridTile {
  int m_tile_;
  int n_tile_;
  bool valid_ = true;
  CUTLASS_DEVICE explicit GridTile(const Params&)
      : m_tile_(static_cast<int>(blockIdx.x)), n_tile_(static_cast<int>(blockIdx.y)) {}
  CUTLASS_DEVICE bool valid() const { return valid_; }
  CUTLASS_DEVICE void next() { valid_ = false; }
  CUTLASS_DEVICE int m_tile() const { return m_tile_; }
  CUTLASS_DEVICE int n_tile() const { return n_tile_; }
};

}  // namespace quarn_native::sm90
