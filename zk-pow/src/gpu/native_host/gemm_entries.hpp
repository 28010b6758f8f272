/*
 * Declares the host functions that entry_points() installs in the GEMM slots of NativeEntryPoints.
 * Each returns false when its launch arguments are rejected.
 */
#pragma once
// Host versions of the CUTLASS INT8 GEMM entry points (one K slice each).

#include <zk_pow/gpu/device/native_entry_points.hpp>

#include <cstdint>

namespace zk_pow::gpu::native_host {

using device::NativeStream;

// C is m x n row-major; a and bt share row stride lda.
bool gemm_accumulate(const std::int8_t* a, const std::int8_t* bt, std::int32_t* c, int m, int n, int lda, int k_off,
                     int k_len, NativeStream stream);
// tile_acc may be null; when it is given, h and w must be positive.
bool gemm_accumulate_xor(const std::int8_t* a, const std::int8_t* bt, std::int32_t* c, std::uint32_t* tile_acc, int m,
                         int n, int lda, int k_off, int k_len, int h, int w, int tiles_n, NativeStream stream);
// fingerprints may be null and holds 16 words per 128 x 128 tile; a nonzero overwrite stores the
// slice product instead of adding it.
bool gemm_accumulate_xor_128_overwrite(const std::int8_t* a, const std::int8_t* bt, std::int32_t* c,
                                       std::uint32_t* fingerprints, int m, int n, int lda, int k_off, int k_len,
                                       int tiles_n, int checkpoint, int overwrite, NativeStream stream);
bool gemm_accumulate_xor_128(const std::int8_t* a, const std::int8_t* bt, std::int32_t* c, std::uint32_t* fingerprints,
                             int m, int n, int lda, int k_off, int k_len, int tiles_n, int checkpoint,
                             NativeStream stream);
bool gemm_accumulate_tuned(const std::int8_t* a, const std::int8_t* bt, std::int32_t* c, int m, int n, int lda,
                           int k_off, int k_len, int beta, NativeStream stream);
bool gemm_tile_probe(const std::int8_t* a, const std::int8_t* bt, std::int32_t* c, int m, int n, int lda, int k_off,
                     int k_len, int beta, int tile_id, NativeStream stream);

}  // namespace zk_pow::gpu::native_host
