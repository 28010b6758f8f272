// CUTLASS INT8 slice products: C += A * Bt^T over one K slice with CUTLASS's
// SM80 multistage tensor-core GEMM, each entry point with its own tile
// configuration and epilogue. A is m x lda, Bt is n x lda (B column-major),
// both read from column k_off for k_len columns; C is m x n, row-major.

#include <quarn_cuda/kcheckpoint/entry_points.h>

#include "native/sm80/output_ops.hpp"
#include "native/sm80/visitor_gemm.cuh"
#include "native/sm80/xor_visitors.cuh"

#include <cutlass/device_kernel.h>

#include <cstdint>
#include <cstdio>

namespace {

using cutlass::gemm::GemmShape;
using quarn_native::sm80::DefaultInt8Gemm;
using quarn_native::sm80::ClampOp;
using quarn_native::sm80::Int8VisitorGemm;
using quarn_native::sm80::IntegerOp;

template <class Tile, class Warp, int Stages, class Op>
using Plain = typename DefaultInt8Gemm<Tile, Warp, Stages, Op>::GemmKernel;

using Accumulate = Plain<GemmShape<128, 256, 64>, GemmShape<64, 64, 64>, 3, ClampOp>;
using Tuned = Plain<GemmShape<256, 128, 64>, GemmShape<64, 64, 64>, 3, IntegerOp>;
using Xor = Int8VisitorGemm<GemmShape<64, 64, 64>, GemmShape<32, 32, 64>, 4,
                            quarn_cutlass_xor::EpilogueVisitorXor>::Kernel;
using Xor128 = Int8VisitorGemm<GemmShape<256, 128, 64>, GemmShape<64, 64, 64>, 3,
                               quarn_cutlass_xor_128::EpilogueVisitorXor128>::Kernel;

// The tile probe's configurations 1-7 (0 is the tuned product's).
using Probe1 = Plain<GemmShape<128, 256, 64>, GemmShape<64, 64, 64>, 3, IntegerOp>;
using Probe2 = Plain<GemmShape<128, 128, 64>, GemmShape<64, 64, 64>, 3, IntegerOp>;
using Probe3 = Plain<GemmShape<256, 128, 64>, GemmShape<64, 64, 64>, 4, IntegerOp>;
using Probe4 = Plain<GemmShape<128, 256, 64>, GemmShape<64, 64, 64>, 4, IntegerOp>;
using Probe5 = Plain<GemmShape<64, 256, 64>, GemmShape<32, 64, 64>, 4, IntegerOp>;
using Probe6 = Plain<GemmShape<128, 256, 64>, GemmShape<64, 128, 64>, 3, IntegerOp>;
using Probe7 = Plain<GemmShape<128, 128, 128>, GemmShape<64, 64, 128>, 3, IntegerOp>;

template <class K>
constexpr int kSharedBytes = static_cast<int>(sizeof(typename K::SharedStorage));

static_assert(kSharedBytes<Accumulate> == 73728 && Accumulate::kThreadCount == 256, "accumulate: 73728 B, 256 threads");
static_assert(kSharedBytes<Xor> == 32768 && Xor::kThreadCount == 128, "xor: 32768 B, 128 threads");
static_assert(kSharedBytes<Xor128> == 73728 && Xor128::kThreadCount == 256, "xor_128: 73728 B, 256 threads");
static_assert(kSharedBytes<Tuned> == 73728 && Tuned::kThreadCount == 256, "tuned: 73728 B, 256 threads");
static_assert(kSharedBytes<Probe1> == 73728 && Probe1::kThreadCount == 256, "probe 1");
static_assert(kSharedBytes<Probe2> == 49152 && Probe2::kThreadCount == 128, "probe 2");
static_assert(kSharedBytes<Probe3> == 98304 && Probe3::kThreadCount == 256, "probe 3");
static_assert(kSharedBytes<Probe4> == 98304 && Probe4::kThreadCount == 256, "probe 4");
static_assert(kSharedBytes<Probe5> == 81920 && Probe5::kThreadCount == 256, "probe 5");
static_assert(kSharedBytes<Probe6> == 73728 && Probe6::kThreadCount == 128, "probe 6");
static_assert(kSharedBytes<Probe7> == 98304 && Probe7::kThreadCount == 128, "probe 7");

template <class K>
bool set_shared_limit() {
  return cudaFuncSetAttribute(cutlass::Kernel<K>, cudaFuncAttributeMaxDynamicSharedMemorySize, kSharedBytes<K>) ==
         cudaSuccess;
}

// (ceil(m / TileM), ceil(n / TileN), 1).
template <class K>
dim3 grid_of(int m, int n) {
  using Tile = typename K::Mma::Shape;
  return dim3(static_cast<unsigned>((m + Tile::kM - 1) / Tile::kM), static_cast<unsigned>((n + Tile::kN - 1) / Tile::kN),
              1);
}

template <class K>
cudaError_t launch(const typename K::Params& params, int m, int n, cudaStream_t stream) {
  cutlass::Kernel<K><<<grid_of<K>(m, n), K::kThreadCount, kSharedBytes<K>, stream>>>(params);
  return cudaGetLastError();
}

struct Slice {
  cutlass::gemm::GemmCoord problem;
  cutlass::TensorRef<std::int8_t, cutlass::layout::RowMajor> a;
  cutlass::TensorRef<std::int8_t, cutlass::layout::ColumnMajor> b;
  cutlass::TensorRef<std::int32_t, cutlass::layout::RowMajor> c;
};

Slice slice(const std::int8_t* a, const std::int8_t* bt, std::int32_t* c, int m, int n, int lda, int k_off,
            int k_len) {
  return Slice{{m, n, k_len},
               {const_cast<std::int8_t*>(a) + k_off, cutlass::layout::RowMajor(lda)},
               {const_cast<std::int8_t*>(bt) + k_off, cutlass::layout::ColumnMajor(lda)},
               {c, cutlass::layout::RowMajor(n)}};
}

// C as both source and destination; the shared-memory limit first, false
// without a message when it cannot be raised or the launch fails.
template <class K>
bool run_plain(const Slice& s, typename K::OutputOp::Params output, cudaStream_t stream) {
  if (!set_shared_limit<K>()) return false;
  using Tile = typename K::Mma::Shape;
  const auto tiled = typename K::ThreadblockSwizzle().get_tiled_shape(s.problem, {Tile::kM, Tile::kN, Tile::kK}, 1);
  const typename K::Params params(s.problem, tiled, s.a, s.b, s.c, s.c, output);
  return launch<K>(params, s.problem.m(), s.problem.n(), stream) == cudaSuccess;
}

// The XOR products ignore a failure to raise the limit (the launch reports it).
template <class K>
bool run_visitor(const char* name, const Slice& s, typename K::Visitor::Params visitor, cudaStream_t stream) {
  (void)set_shared_limit<K>();
  const typename K::Params params(s.problem, s.a, s.b, s.c, s.c, visitor);
  const cudaError_t e = launch<K>(params, s.problem.m(), s.problem.n(), stream);
  if (e != cudaSuccess) {
    std::fprintf(stderr, "%s launch failed: %s\n", name, cudaGetErrorString(e));
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

bool cutlass_gemm_int8_accumulate(const std::int8_t* a, const std::int8_t* bt, std::int32_t* c, int m, int n, int lda,
                                  int k_off, int k_len, CUstream_st* stream) {
  return run_plain<Accumulate>(slice(a, bt, c, m, n, lda, k_off, k_len), ClampOp::Params(1.0f, 1.0f), stream);
}

bool cutlass_gemm_int8_accumulate_xor(const std::int8_t* a, const std::int8_t* bt, std::int32_t* c,
                                      std::uint32_t* tile_acc, int m, int n, int lda, int k_off, int k_len, int h,
                                      int w, int tiles_n, CUstream_st* stream) {
  return run_visitor<Xor>("cutlass_gemm_int8_accumulate_xor", slice(a, bt, c, m, n, lda, k_off, k_len),
                          {tile_acc, h, w, tiles_n}, stream);
}

bool cutlass_gemm_int8_accumulate_xor_128_overwrite(const std::int8_t* a, const std::int8_t* bt, std::int32_t* c,
                                                    std::uint32_t* fingerprints, int m, int n, int lda, int k_off,
                                                    int k_len, int tiles_n, int checkpoint, int overwrite,
                                                    CUstream_st* stream) {
  return run_visitor<Xor128>("cutlass_gemm_int8_accumulate_xor_128_overwrite", slice(a, bt, c, m, n, lda, k_off, k_len),
                             {fingerprints, tiles_n, checkpoint, overwrite}, stream);
}

bool cutlass_gemm_int8_accumulate_xor_128(const std::int8_t* a, const std::int8_t* bt, std::int32_t* c,
                                          std::uint32_t* fingerprints, int m, int n, int lda, int k_off, int k_len,
                                          int tiles_n, int checkpoint, CUstream_st* stream) {
  return cutlass_gemm_int8_accumulate_xor_128_overwrite(a, bt, c, fingerprints, m, n, lda, k_off, k_len, tiles_n,
                                                        checkpoint, 0, stream);
}

bool cutlass_gemm_int8_accumulate_tuned(const std::int8_t* a, const std::int8_t* bt, std::int32_t* c, int m, int n,
                                        int lda, int k_off, int k_len, int beta, CUstream_st* stream) {
  return run_plain<Tuned>(slice(a, bt, c, m, n, lda, k_off, k_len), IntegerOp::Params(1, beta), stream);
}

bool cutlass_gemm_int8_tile_probe(const std::int8_t* a, const std::int8_t* bt, std::int32_t* c, int m, int n, int lda,
                                  int k_off, int k_len, int beta, int tile_id, CUstream_st* stream) {
  const Slice s = slice(a, bt, c, m, n, lda, k_off, k_len);
  const IntegerOp::Params op(1, beta);
  switch (tile_id) {
    case 0: return run_plain<Tuned>(s, op, stream);
    case 1: return run_plain<Probe1>(s, op, stream);
    case 2: return run_plain<Probe2>(s, op, stream);
    case 3: return run_plain<Probe3>(s, op, stream);
    case 4: return run_plain<Probe4>(s, op, stream);
    case 5: return run_plain<Probe5>(s, op, stream);
    case 6: return run_plain<Probe6>(s, op, stream);
    case 7: return run_plain<Probe7>(s, op, stream);
    default:
      std::fprintf(stderr, "cutlass_gemm_int8_tile_probe: unsupported tile_id=%d\n", tile_id);
      return false;
  }
}

}  // extern "C"
