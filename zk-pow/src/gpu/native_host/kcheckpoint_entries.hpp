/*
 * Declares the host K-checkpoint functions that entry_points() installs in the kcheckpoint slots
 * of NativeEntryPoints. All but torvex_native share one argument list; torvex_native adds a
 * partials buffer.
 */
#pragma once
// Host versions of the fused K-checkpoint back-ends (variants 0-6).

#include <zk_pow/gpu/device/native_entry_points.hpp>

#include <cstdint>

namespace zk_pow::gpu::native_host {

using device::NativeStream;

// a and bt share row stride lda and are read from column k_begin. rank must be a positive multiple
// of 64, with rank / 64 one of 1, 2, 4, 8 or 16, and gemm_k a multiple of rank. h x w must be 16 x
// 16 or have both sides multiples of 64.
bool kcheckpoint(const std::int8_t* a, const std::int8_t* bt, std::uint32_t* fingerprints, int m, int n, int lda,
                 int k_begin, int gemm_k, int rank, int tiles_n, int h, int w, NativeStream stream);
// Same checks and messages as kcheckpoint.
bool kcheckpoint_ampere(const std::int8_t* a, const std::int8_t* bt, std::uint32_t* fingerprints, int m, int n,
                        int lda, int k_begin, int gemm_k, int rank, int tiles_n, int h, int w, NativeStream stream);
bool kcheckpoint_ada_v2(const std::int8_t* a, const std::int8_t* bt, std::uint32_t* fingerprints, int m, int n,
                        int lda, int k_begin, int gemm_k, int rank, int tiles_n, int h, int w, NativeStream stream);
// Rejects 16 x 16 tiles.
bool kcheckpoint_hopper(const std::int8_t* a, const std::int8_t* bt, std::uint32_t* fingerprints, int m, int n,
                        int lda, int k_begin, int gemm_k, int rank, int tiles_n, int h, int w, NativeStream stream);
bool kcheckpoint_hopper_wgmma(const std::int8_t* a, const std::int8_t* bt, std::uint32_t* fingerprints, int m, int n,
                              int lda, int k_begin, int gemm_k, int rank, int tiles_n, int h, int w,
                              NativeStream stream);
bool kcheckpoint_hopper_persistent(const std::int8_t* a, const std::int8_t* bt, std::uint32_t* fingerprints, int m,
                                   int n, int lda, int k_begin, int gemm_k, int rank, int tiles_n, int h, int w,
                                   NativeStream stream);
bool kcheckpoint_hopper_torvex(const std::int8_t* a, const std::int8_t* bt, std::uint32_t* fingerprints, int m,
                               int n, int lda, int k_begin, int gemm_k, int rank, int tiles_n, int h, int w,
                               NativeStream stream);
// partials, lda and k_begin are ignored; a and bt are read from their first element with row
// stride gemm_k, and rank must be 256, 512 or 1024.
bool kcheckpoint_hopper_torvex_native(const std::int8_t* a, const std::int8_t* bt, std::uint32_t* fingerprints,
                                      std::uint32_t* partials, int m, int n, int lda, int k_begin, int gemm_k,
                                      int rank, int tiles_n, int h, int w, NativeStream stream);

}  // namespace zk_pow::gpu::native_host
