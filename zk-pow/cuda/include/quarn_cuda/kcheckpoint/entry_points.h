#pragma once
// C entry points of the native GEMM back-ends (nvcc-compiled units of
// zk-pow/cuda): the CUTLASS INT8 products and the K-checkpoint variants.
// Every entry returns true on success; on failure it has printed one line to
// standard error (its name, a colon, the reason). Device pointers; `stream` is
// the CUDA runtime's stream (null: the default stream).
//
// quarn_native_emu declares the same functions of the warp-MMA units built by
// the host compiler on the emulated device (library quarn_native_emu), for
// tests; their stream argument is ignored and they return once the grid ran.

#include <cstdint>

struct CUstream_st;

#define QUARN_GEMM_ACCUMULATE_PARAMS                                                                            \
  const std::int8_t *a, const std::int8_t *bt, std::int32_t *c, int m, int n, int lda, int k_off, int k_len, \
      CUstream_st *stream
#define QUARN_KCHECKPOINT_PARAMS                                                                                  \
  const std::int8_t *a, const std::int8_t *bt, std::uint32_t *fingerprints, int m, int n, int lda, int k_begin, \
      int gemm_k, int rank, int tiles_n, int h, int w, CUstream_st *stream

extern "C" {

bool cutlass_gemm_int8_accumulate(QUARN_GEMM_ACCUMULATE_PARAMS);
bool cutlass_gemm_int8_accumulate_xor(const std::int8_t* a, const std::int8_t* bt, std::int32_t* c,
                                      std::uint32_t* tile_acc, int m, int n, int lda, int k_off, int k_len, int h,
                                      int w, int tiles_n, CUstream_st* stream);
bool cutlass_gemm_int8_accumulate_xor_128_overwrite(const std::int8_t* a, const std::int8_t* bt, std::int32_t* c,
                                                    std::uint32_t* fingerprints, int m, int n, int lda, int k_off,
                                                    int k_len, int tiles_n, int checkpoint, int overwrite,
                                                    CUstream_st* stream);
bool cutlass_gemm_int8_accumulate_xor_128(const std::int8_t* a, const std::int8_t* bt, std::int32_t* c,
                                          std::uint32_t* fingerprints, int m, int n, int lda, int k_off, int k_len,
                                          int tiles_n, int checkpoint, CUstream_st* stream);
bool cutlass_gemm_int8_accumulate_tuned(const std::int8_t* a, const std::int8_t* bt, std::int32_t* c, int m, int n,
                                        int lda, int k_off, int k_len, int beta, CUstream_st* stream);
bool cutlass_gemm_int8_tile_probe(const std::int8_t* a, const std::int8_t* bt, std::int32_t* c, int m, int n, int lda,
                                  int k_off, int k_len, int beta, int tile_id, CUstream_st* stream);

bool cutlass_gemm_int8_kcheckpoint(QUARN_KCHECKPOINT_PARAMS);
bool cutlass_gemm_int8_kcheckpoint_ampere(QUARN_KCHECKPOINT_PARAMS);
bool cutlass_gemm_int8_kcheckpoint_ada_v2(QUARN_KCHECKPOINT_PARAMS);
bool cutlass_gemm_int8_kcheckpoint_hopper(QUARN_KCHECKPOINT_PARAMS);
bool cutlass_gemm_int8_kcheckpoint_hopper_wgmma(QUARN_KCHECKPOINT_PARAMS);
bool cutlass_gemm_int8_kcheckpoint_hopper_persistent(QUARN_KCHECKPOINT_PARAMS);
bool cutlass_gemm_int8_kcheckpoint_hopper_torvex(QUARN_KCHECKPOINT_PARAMS);
// lda and k_begin are not used: the operands start at their first element
// with row stride gemm_k.
bool cutlass_gemm_int8_kcheckpoint_hopper_torvex_native(const std::int8_t* a, const std::int8_t* bt,
                                                         std::uint32_t* fingerprints, std::uint32_t* partials, int m,
                                                         int n, int lda, int k_begin, int gemm_k, int rank,
                                                         int tiles_n, int h, int w, CUstream_st* stream);

}  // extern "C"

namespace quarn_native_emu {

bool cutlass_gemm_int8_kcheckpoint(QUARN_KCHECKPOINT_PARAMS);
bool cutlass_gemm_int8_kcheckpoint_ampere(QUARN_KCHECKPOINT_PARAMS);
bool cutlass_gemm_int8_kcheckpoint_ada_v2(QUARN_KCHECKPOINT_PARAMS);
bool cutlass_gemm_int8_kcheckpoint_hopper(QUARN_KCHECKPOINT_PARAMS);

}  // namespace quarn_native_emu

// Opens the scope of a unit's entry point definitions: C linkage in the nvcc
// build, quarn_native_emu in the host build.
#if defined(__CUDACC__)
#define QUARN_NATIVE_ENTRIES_BEGIN extern "C" {
#define QUARN_NATIVE_ENTRIES_END }
#else
#define QUARN_NATIVE_ENTRIES_BEGIN namespace quarn_native_emu {
#define QUARN_NATIVE_ENTRIES_END }
#endif
