#pragma once
// The native back-ends' C entry points as a table each device supplies: the
// cuda device hands out the nvcc-compiled functions, the cpu device its host
// versions. Every entry returns true on success; on failure it has printed one
// line to standard error (its name, a colon, the reason).

#include <cstdint>

struct CUstream_st;

namespace zk_pow::gpu::device {

using NativeStream = CUstream_st*;

// C += A·Btᵀ over one K slice (cutlass_gemm_int8_accumulate):
// A, Bt, C, m, n, lda, k_off, k_len, stream.
using GemmAccumulateFn = bool (*)(const std::int8_t*, const std::int8_t*, std::int32_t*, int, int, int, int, int,
                                  NativeStream);
// cutlass_gemm_int8_accumulate_xor:
// A, Bt, C, tile accumulator, m, n, lda, k_off, k_len, h, w, tiles_n, stream.
using GemmAccumulateXorFn = bool (*)(const std::int8_t*, const std::int8_t*, std::int32_t*, std::uint32_t*, int, int,
                                     int, int, int, int, int, int, NativeStream);
// cutlass_gemm_int8_accumulate_xor_128_overwrite:
// A, Bt, C, fingerprints, m, n, lda, k_off, k_len, tiles_n, checkpoint, overwrite, stream.
using GemmXor128OverwriteFn = bool (*)(const std::int8_t*, const std::int8_t*, std::int32_t*, std::uint32_t*, int,
                                       int, int, int, int, int, int, int, NativeStream);
// cutlass_gemm_int8_accumulate_xor_128:
// A, Bt, C, fingerprints, m, n, lda, k_off, k_len, tiles_n, checkpoint, stream.
using GemmXor128Fn = bool (*)(const std::int8_t*, const std::int8_t*, std::int32_t*, std::uint32_t*, int, int, int,
                              int, int, int, int, NativeStream);
// cutlass_gemm_int8_accumulate_tuned: A, Bt, C, m, n, lda, k_off, k_len, beta, stream.
using GemmTunedFn = bool (*)(const std::int8_t*, const std::int8_t*, std::int32_t*, int, int, int, int, int, int,
                             NativeStream);
// cutlass_gemm_int8_tile_probe: A, Bt, C, m, n, lda, k_off, k_len, beta, tile_id, stream.
using GemmTileProbeFn = bool (*)(const std::int8_t*, const std::int8_t*, std::int32_t*, int, int, int, int, int, int,
                                 int, NativeStream);
// K-checkpoint variants 0-5:
// A, Bt, fingerprints, m, n, lda, k_begin, gemm_k, rank, tiles_n, h, w, stream.
using KCheckpointFn = bool (*)(const std::int8_t*, const std::int8_t*, std::uint32_t*, int, int, int, int, int, int,
                               int, int, int, NativeStream);
// K-checkpoint variant 6 (torvex_native):
// A, Bt, fingerprints, partials, m, n, lda, k_begin, gemm_k, rank, tiles_n, h, w, stream.
using KCheckpointNativeFn = bool (*)(const std::int8_t*, const std::int8_t*, std::uint32_t*, std::uint32_t*, int, int,
                                     int, int, int, int, int, int, int, NativeStream);

struct NativeEntryPoints {
  GemmAccumulateFn cutlass_gemm_int8_accumulate = nullptr;
  GemmAccumulateXorFn cutlass_gemm_int8_accumulate_xor = nullptr;
  GemmXor128OverwriteFn cutlass_gemm_int8_accumulate_xor_128_overwrite = nullptr;
  GemmXor128Fn cutlass_gemm_int8_accumulate_xor_128 = nullptr;
  GemmTunedFn cutlass_gemm_int8_accumulate_tuned = nullptr;
  GemmTileProbeFn cutlass_gemm_int8_tile_probe = nullptr;
  KCheckpointFn cutlass_gemm_int8_kcheckpoint = nullptr;
  KCheckpointFn cutlass_gemm_int8_kcheckpoint_ampere = nullptr;
  KCheckpointFn cutlass_gemm_int8_kcheckpoint_ada_v2 = nullptr;
  KCheckpointFn cutlass_gemm_int8_kcheckpoint_hopper = nullptr;
  KCheckpointFn cutlass_gemm_int8_kcheckpoint_hopper_wgmma = nullptr;
  KCheckpointFn cutlass_gemm_int8_kcheckpoint_hopper_persistent = nullptr;
  KCheckpointFn cutlass_gemm_int8_kcheckpoint_hopper_torvex = nullptr;
  KCheckpointNativeFn cutlass_gemm_int8_kcheckpoint_hopper_torvex_native = nullptr;
};

}  // namespace zk_pow::gpu::device
