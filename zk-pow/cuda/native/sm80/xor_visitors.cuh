#pragma once
// Epilogue visitors of the XOR slice products: C = accumulator + C (or the
// accumulator alone), stored, and the XOR of the stored words folded into
// per-tile words. Only elements inside the m x n product count.

#include <quarn_cuda/kcheckpoint/fold.cuh>
#include <quarn_cuda/kcheckpoint/gemm_xor_tiles.hpp>

#include <cutlass/array.h>
#include <cutlass/cutlass.h>
#include <cutlass/matrix_coord.h>

#include <cstdint>

namespace quarn_native::sm80 {

// What both visitors share: walking the source and destination tiles with
// the default epilogue's output iterator, and each thread's XOR of what it
// stored, split by the 128-row half of the block the rows fall in.
template <class OutputTileIterator_>
class StoreAndXor {
 public:
  using OutputTileIterator = OutputTileIterator_;
  using ThreadMap = typename OutputTileIterator::ThreadMap;
  using ElementOutput = std::int32_t;
  using ElementAccumulator = std::int32_t;
  static int const kIterations = OutputTileIterator::kIterations;
  static int const kElementsPerAccess = OutputTileIterator::kElementsPerAccess;
  using AccumulatorFragment = cutlass::Array<ElementAccumulator, kElementsPerAccess>;

  CUTLASS_DEVICE
  StoreAndXor(cutlass::MatrixCoord const& extent, int thread_idx, typename OutputTileIterator::Params const& params_C,
              typename OutputTileIterator::Params const& params_D, std::int32_t* ptr_C, std::int32_t* ptr_D,
              cutlass::MatrixCoord const& block_offset, bool read_source)
      : iterator_C_(params_C, ptr_C, extent, thread_idx, block_offset),
        iterator_D_(params_D, ptr_D, extent, thread_idx, block_offset),
        extent_(extent),
        block_offset_(block_offset),
        read_source_(read_source) {}

  CUTLASS_DEVICE void set_k_partition(int, int) {}
  CUTLASS_DEVICE void set_batch_index(int) {}
  CUTLASS_DEVICE void begin_epilogue() {}
  CUTLASS_DEVICE void begin_row(int) {}
  CUTLASS_DEVICE void end_row(int) {}

  CUTLASS_DEVICE
  void begin_step(int) {
    fragment_C_.clear();
    if (read_source_) iterator_C_.load(fragment_C_);
    ++iterator_C_;
  }

  CUTLASS_DEVICE
  void visit(int, int, int, int frag_idx, AccumulatorFragment const& accum) {
    AccumulatorFragment const& source = reinterpret_cast<AccumulatorFragment const*>(&fragment_C_)[frag_idx];
    AccumulatorFragment& out = reinterpret_cast<AccumulatorFragment*>(&fragment_D_)[frag_idx];
    const cutlass::MatrixCoord at = iterator_D_.thread_start() + ThreadMap::iteration_offset(frag_idx);
    const bool inside = at.row() < extent_.row() && at.column() < extent_.column();
    std::uint32_t x = 0;
    CUTLASS_PRAGMA_UNROLL
    for (int i = 0; i < kElementsPerAccess; ++i) {
      // 32-bit two's-complement addition.
      const std::uint32_t v = static_cast<std::uint32_t>(accum[i]) + static_cast<std::uint32_t>(source[i]);
      out[i] = static_cast<std::int32_t>(v);
      x ^= v;
    }
    if (inside) {
      if (at.row() - block_offset_.row() < 128) {
        xor_upper_ ^= x;
      } else {
        xor_lower_ ^= x;
      }
    }
  }

  CUTLASS_DEVICE
  void end_step(int) {
    iterator_D_.store(fragment_D_);
    ++iterator_D_;
  }

 protected:
  OutputTileIterator iterator_C_;
  OutputTileIterator iterator_D_;
  typename OutputTileIterator::Fragment fragment_C_;
  typename OutputTileIterator::Fragment fragment_D_;
  cutlass::MatrixCoord extent_;
  cutlass::MatrixCoord block_offset_;
  bool read_source_;
  std::uint32_t xor_upper_ = 0;
  std::uint32_t xor_lower_ = 0;
};

}  // namespace quarn_native::sm80

namespace quarn_cutlass_xor {

// 128 threads, one 64x64 block of C: C += accumulator; the block's XOR goes
// to one word of the per-tile accumulator (h and w multiples of 64), which
// finalize_tile_xor_accum_kernel later folds into the fingerprints.
template <class OutputTileIterator_, int ThreadCount>
class EpilogueVisitorXor : public quarn_native::sm80::StoreAndXor<OutputTileIterator_> {
  using Base = quarn_native::sm80::StoreAndXor<OutputTileIterator_>;

 public:
  struct Params {
    std::uint32_t* tile_acc = nullptr;
    int h = 0;
    int w = 0;
    int tiles_n = 0;
  };
  using Arguments = Params;
  struct SharedStorage {
    std::uint32_t words[ThreadCount];
  };

  CUTLASS_DEVICE
  EpilogueVisitorXor(Params const& params, SharedStorage& shared, cutlass::MatrixCoord const& extent, int thread_idx,
                     int, int, typename OutputTileIterator_::Params const& params_C,
                     typename OutputTileIterator_::Params const& params_D, std::int32_t* ptr_C, std::int32_t* ptr_D,
                     cutlass::MatrixCoord const& block_offset)
      : Base(extent, thread_idx, params_C, params_D, ptr_C, ptr_D, block_offset, true),
        params_(params),
        shared_(shared),
        thread_idx_(thread_idx) {}

  CUTLASS_DEVICE
  void end_epilogue() {
    if (params_.tile_acc == nullptr) return;
    shared_.words[thread_idx_] = this->xor_upper_ ^ this->xor_lower_;
    __syncthreads();
    if (thread_idx_ == 0) {
      std::uint32_t x = 0;
      for (int i = 0; i < ThreadCount; ++i) x ^= shared_.words[i];
      const auto word = quarn_cuda::kcheckpoint::xor_accumulator_word(
          this->block_offset_.row(), this->block_offset_.column(), params_.h, params_.w, params_.tiles_n);
      atomicXor(params_.tile_acc + word, x);
    }
  }

 private:
  Params params_;
  SharedStorage& shared_;
  int thread_idx_;
};

}  // namespace quarn_cutlass_xor

namespace quarn_cutlass_xor_128 {

// 256 threads, one 256x128 block of C holding two 128x128 tiles: C = the
// accumulator (+ C unless overwrite); each tile's XOR is written to slot
// `checkpoint` of its fingerprint by one thread (plain store; from the 17th
// checkpoint on the slot is folded instead of overrun into the next tile).
template <class OutputTileIterator_, int ThreadCount>
class EpilogueVisitorXor128 : public quarn_native::sm80::StoreAndXor<OutputTileIterator_> {
  using Base = quarn_native::sm80::StoreAndXor<OutputTileIterator_>;
  static int const kWarps = ThreadCount / 32;

 public:
  struct Params {
    std::uint32_t* fingerprints = nullptr;
    int tiles_n = 0;
    int checkpoint = 0;
    int overwrite = 0;
  };
  using Arguments = Params;
  struct SharedStorage {
    std::uint32_t words[kWarps][2];
  };

  CUTLASS_DEVICE
  EpilogueVisitorXor128(Params const& params, SharedStorage& shared, cutlass::MatrixCoord const& extent,
                        int thread_idx, int warp_idx, int lane_idx,
                        typename OutputTileIterator_::Params const& params_C,
                        typename OutputTileIterator_::Params const& params_D, std::int32_t* ptr_C,
                        std::int32_t* ptr_D, cutlass::MatrixCoord const& block_offset)
      : Base(extent, thread_idx, params_C, params_D, ptr_C, ptr_D, block_offset, params.overwrite == 0),
        params_(params),
        shared_(shared),
        warp_idx_(warp_idx),
        lane_idx_(lane_idx) {}

  CUTLASS_DEVICE
  void end_epilogue() {
    if (params_.fingerprints == nullptr) return;
    std::uint32_t upper = quarn_cuda::kcheckpoint::warp_xor(this->xor_upper_);
    std::uint32_t lower = quarn_cuda::kcheckpoint::warp_xor(this->xor_lower_);
    if (lane_idx_ == 0) {
      shared_.words[warp_idx_][0] = upper;
      shared_.words[warp_idx_][1] = lower;
    }
    __syncthreads();
    if (warp_idx_ == 0) {
      upper = lane_idx_ < kWarps ? shared_.words[lane_idx_][0] : 0u;
      lower = lane_idx_ < kWarps ? shared_.words[lane_idx_][1] : 0u;
      upper = quarn_cuda::kcheckpoint::warp_xor(upper);
      lower = quarn_cuda::kcheckpoint::warp_xor(lower);
      if (lane_idx_ == 0) {
        const auto tiles = quarn_cuda::kcheckpoint::xor128_tiles(blockIdx.x, blockIdx.y, this->extent_.row(),
                                                                 this->extent_.column(), params_.tiles_n);
        const auto q = static_cast<std::uint32_t>(params_.checkpoint);
        if (tiles.has_upper) quarn_cuda::kcheckpoint::write_slot(params_.fingerprints + 16 * tiles.upper, q, upper);
        if (tiles.has_lower) quarn_cuda::kcheckpoint::write_slot(params_.fingerprints + 16 * tiles.lower, q, lower);
      }
    }
  }

 private:
  Params params_;
  SharedStorage& shared_;
  int warp_idx_;
  int lane_idx_;
};

}  // namespace quarn_cutlass_xor_128
