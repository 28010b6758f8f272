#pragma once
// The inner products of the fused product, one per instruction set. Each
// adds, for `rows` rows of A and one panel of PackedRhs::kPanelWidth columns,
//   c[r][j] += sum over g < groups, b < 4 of a[r][4g + b] * stored[g][j][b]
// where a[r] starts at a + r * lda and stored is the packed panel; the
// packing's shift is undone by the caller. The SIMD kernels read stored bytes
// as unsigned and run only on shifted packings (bytes 0 ... 127, where signed
// and unsigned agree); the portable kernel reads them as signed, which also
// serves an unshifted packing. c is int32 with row stride ldc, accumulated
// with two's-complement wrap; with `overwrite` the sums start from zero and
// c's previous contents are ignored. While working, the SIMD kernels fetch
// `prefetch_bytes` from `prefetch` (the panel the caller multiplies next)
// into L2, so that panel does not come from memory at full latency.

#include <cstddef>
#include <cstdint>

namespace zk_pow::cpu_product::detail {

using PanelKernel = void (*)(const std::int8_t* a, std::size_t lda, std::size_t rows, const std::uint8_t* panel,
                             std::size_t groups, std::int32_t* c, std::size_t ldc, const std::uint8_t* prefetch,
                             std::size_t prefetch_bytes, bool overwrite);

void panel_kernel_portable(const std::int8_t* a, std::size_t lda, std::size_t rows, const std::uint8_t* panel,
                           std::size_t groups, std::int32_t* c, std::size_t ldc, const std::uint8_t* prefetch,
                             std::size_t prefetch_bytes, bool overwrite);
void panel_kernel_avx2(const std::int8_t* a, std::size_t lda, std::size_t rows, const std::uint8_t* panel,
                       std::size_t groups, std::int32_t* c, std::size_t ldc, const std::uint8_t* prefetch,
                             std::size_t prefetch_bytes, bool overwrite);
void panel_kernel_avx512_vnni(const std::int8_t* a, std::size_t lda, std::size_t rows, const std::uint8_t* panel,
                              std::size_t groups, std::int32_t* c, std::size_t ldc, const std::uint8_t* prefetch,
                             std::size_t prefetch_bytes, bool overwrite);

// Whole 16 x 16 tiles on AMX; the rest of the rows and of K on the AVX-512 kernel.
void panel_kernel_amx(const std::int8_t* a, std::size_t lda, std::size_t rows, const std::uint8_t* panel,
                      std::size_t groups, std::int32_t* c, std::size_t ldc, const std::uint8_t* prefetch,
                      std::size_t prefetch_bytes, bool overwrite);

// Copies `rows` rows of `bytes` bytes (a multiple of 4) from a (row stride
// lda) into dense rows at dst, with 64-byte moves and the next rows
// prefetched: a chunk of A for the AMX and AVX-512 kernels.
void dense_rows_avx512(std::int8_t* dst, const std::int8_t* a, std::size_t lda, std::size_t rows, std::size_t bytes);

}  // namespace zk_pow::cpu_product::detail
