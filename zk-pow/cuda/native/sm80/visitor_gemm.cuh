#pragma once
// An SM80 multistage GEMM whose epilogue is a visitor: CUTLASS's threadblock
// mainloop, then EpilogueWithVisitor walking the accumulators, with the
// visitor reading C and writing D itself. Identity swizzle, no split K, no
// batches: block (x, y) computes rows from x * TileM and columns from y * TileN.

#include <cutlass/cutlass.h>
#include <cutlass/epilogue/threadblock/epilogue_with_visitor.h>
#include <cutlass/gemm/gemm.h>
#include <cutlass/gemm/kernel/default_gemm.h>
#include <cutlass/gemm/threadblock/threadblock_swizzle.h>
#include <cutlass/matrix_coord.h>

#include <cstdint>

namespace quarn_native::sm80 {

template <class Mma_, class Epilogue_>
struct VisitorGemm {
  using Mma = Mma_;
  using Epilogue = Epilogue_;
  using Visitor = typename Epilogue::Visitor;
  using OutputTileIterator = typename Visitor::OutputTileIterator;
  using Swizzle = cutlass::gemm::threadblock::GemmIdentityThreadblockSwizzle<1>;
  using ThreadblockShape = typename Mma::Shape;
  static int const kThreadCount = 32 * Mma::WarpCount::kCount;

  struct Params {
    cutlass::gemm::GemmCoord problem_size;
    cutlass::gemm::GemmCoord grid_tiled_shape;
    int swizzle_log_tile = 0;
    typename Mma::IteratorA::Params params_A;
    typename Mma::IteratorB::Params params_B;
    typename OutputTileIterator::Params params_C;
    typename OutputTileIterator::Params params_D;
    typename Mma::IteratorA::Element* ptr_A = nullptr;
    typename Mma::IteratorB::Element* ptr_B = nullptr;
    typename OutputTileIterator::Element* ptr_C = nullptr;
    typename OutputTileIterator::Element* ptr_D = nullptr;
    typename Visitor::Params visitor;

    Params() = default;

    Params(cutlass::gemm::GemmCoord problem, typename Mma::IteratorA::TensorRef ref_A,
           typename Mma::IteratorB::TensorRef ref_B, typename OutputTileIterator::TensorRef ref_C,
           typename OutputTileIterator::TensorRef ref_D, typename Visitor::Params visitor_params)
        : problem_size(problem),
          grid_tiled_shape(Swizzle().get_tiled_shape(
              problem, {ThreadblockShape::kM, ThreadblockShape::kN, ThreadblockShape::kK}, 1)),
          swizzle_log_tile(0),
          params_A(ref_A.layout()),
          params_B(ref_B.layout()),
          params_C(ref_C.layout()),
          params_D(ref_D.layout()),
          ptr_A(ref_A.data()),
          ptr_B(ref_B.data()),
          ptr_C(ref_C.data()),
          ptr_D(ref_D.data()),
          visitor(visitor_params) {}
  };

  union SharedStorage {
    typename Mma::SharedStorage main_loop;
    struct {
      typename Epilogue::SharedStorage epilogue;
      typename Visitor::SharedStorage visitor;
    } epilogue;
  };

  CUTLASS_DEVICE
  void operator()(Params const& params, SharedStorage& shared) {
    const cutlass::gemm::GemmCoord tile = Swizzle().get_tile_offset(params.swizzle_log_tile);
    if (params.grid_tiled_shape.m() <= tile.m() || params.grid_tiled_shape.n() <= tile.n()) return;

    const int thread_idx = threadIdx.x;
    const int warp_idx = cutlass::canonical_warp_idx_sync();
    const int lane_idx = threadIdx.x % 32;
    typename Mma::IteratorA iterator_A(params.params_A, params.ptr_A,
                                       {params.problem_size.m(), params.problem_size.k()}, thread_idx,
                                       cutlass::MatrixCoord{tile.m() * ThreadblockShape::kM, 0});
    typename Mma::IteratorB iterator_B(params.params_B, params.ptr_B,
                                       {params.problem_size.k(), params.problem_size.n()}, thread_idx,
                                       cutlass::MatrixCoord{0, tile.n() * ThreadblockShape::kN});
    Mma mma(shared.main_loop, thread_idx, warp_idx, lane_idx);
    typename Mma::FragmentC accumulators;
    accumulators.clear();
    const int k_iterations = (params.problem_size.k() + ThreadblockShape::kK - 1) / ThreadblockShape::kK;
    mma(k_iterations, accumulators, iterator_A, iterator_B, accumulators);

    const cutlass::MatrixCoord block_offset(tile.m() * ThreadblockShape::kM, tile.n() * ThreadblockShape::kN);
    Visitor visitor(params.visitor, shared.epilogue.visitor, params.problem_size.mn(), thread_idx, warp_idx,
                    lane_idx, params.params_C, params.params_D, params.ptr_C, params.ptr_D, block_offset);
    Epilogue epilogue(shared.epilogue.epilogue, thread_idx, warp_idx, lane_idx);
    epilogue(visitor, accumulators);
  }
};

// The INT8 TN product of this unit: A row-major, Bt row-major (B column-major),
// 16-byte operand accesses, 32-bit C row-major in 4-word accesses, 16x8x32
// saturating tensor-core MMA.
template <class Tile, class Warp, int Stages, class OutputOp>
using DefaultInt8Gemm = cutlass::gemm::kernel::DefaultGemm<
    std::int8_t, cutlass::layout::RowMajor, 16, std::int8_t, cutlass::layout::ColumnMajor, 16, std::int32_t,
    cutlass::layout::RowMajor, std::int32_t, cutlass::arch::OpClassTensorOp, cutlass::arch::Sm80, Tile, Warp,
    cutlass::gemm::GemmShape<16, 8, 32>, OutputOp, cutlass::gemm::threadblock::GemmIdentityThreadblockSwizzle<1>,
    Stages, false, cutlass::arch::OpMultiplyAddSaturate>;

// The same mainloop with a visitor epilogue: VisitorFor<OutputTileIterator, Threads>.
template <class Tile, class Warp, int Stages, template <class, int> class VisitorFor>
struct Int8VisitorGemm {
  using Default = typename DefaultInt8Gemm<Tile, Warp, Stages,
                                           cutlass::epilogue::thread::LinearCombination<std::int32_t, 4, std::int32_t,
                                                                                        std::int32_t>>::GemmKernel;
  using Visitor = VisitorFor<typename Default::Epilogue::OutputTileIterator, Default::kThreadCount>;
  using Epilogue = typename cutlass::epilogue::threadblock::EpilogueWithVisitorFromExistingEpilogue<
      Visitor, typename Default::Epilogue>::Epilogue;
  using Kernel = VisitorGemm<typename Default::Mma, Epilogue>;
};

}  // namespace quarn_native::sm80
