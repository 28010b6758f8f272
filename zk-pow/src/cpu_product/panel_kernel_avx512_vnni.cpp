// Compiled with -mavx512f -mavx512bw -mavx512vnni; called only when the CPU has them.
#include "panel_kernels.hpp"

#include <immintrin.h>

#include <cstring>

namespace zk_pow::cpu_product::detail {
namespace {

// Why the shifted product is exact: vpdpbusd multiplies an unsigned byte of
// the packed right operand by a signed byte of A, each product exact in 16
// bits (|255 * -128| < 2^15), adds four of them and the accumulator in 32
// bits without saturation (the non-saturating form), i.e. modulo 2^32. The
// packing stores bt + 64, in 0 ... 127 because |bt| <= 63, so it is a valid
// unsigned byte (any shift from 63 to 192 would be; 64 also keeps the AVX2
// kernel's 16-bit pair sums below saturation, so one packing serves both).
// Each lane then holds sum a * (bt + 64) = sum a * bt + 64 * sum a modulo
// 2^32, and the caller subtracts 64 * sum a modulo 2^32. The true sum fits in
// 32 bits (|a| <= 127, |bt| <= 63, k <= 262144), and the reference wraps
// anyway, so the result is bit for bit the reference's.

constexpr std::size_t kRows = 6;  // rows of A per register block: 6 x 4 accumulators
constexpr std::size_t kGroupBytes = 64 * 4;

// The accumulators are named variables, not an array: GCC keeps an array of
// vectors in memory and stores it back on every step.
#define ZK_ROW_DECL(r)                                                           \
  __m512i c##r##0, c##r##1, c##r##2, c##r##3;                                    \
  if constexpr (R > r) {                                                         \
    c##r##0 = overwrite ? _mm512_setzero_si512() : _mm512_loadu_si512(c + r * ldc);        \
    c##r##1 = overwrite ? _mm512_setzero_si512() : _mm512_loadu_si512(c + r * ldc + 16);   \
    c##r##2 = overwrite ? _mm512_setzero_si512() : _mm512_loadu_si512(c + r * ldc + 32);   \
    c##r##3 = overwrite ? _mm512_setzero_si512() : _mm512_loadu_si512(c + r * ldc + 48);   \
  }
#define ZK_ROW_STEP(r)                                                           \
  if constexpr (R > r) {                                                         \
    const __m512i av = _mm512_set1_epi32(load4(a + r * lda + 4 * g));            \
    c##r##0 = _mm512_dpbusd_epi32(c##r##0, b0, av);                              \
    c##r##1 = _mm512_dpbusd_epi32(c##r##1, b1, av);                              \
    c##r##2 = _mm512_dpbusd_epi32(c##r##2, b2, av);                              \
    c##r##3 = _mm512_dpbusd_epi32(c##r##3, b3, av);                              \
  }
#define ZK_ROW_STORE(r)                                                          \
  if constexpr (R > r) {                                                         \
    _mm512_storeu_si512(c + r * ldc, c##r##0);                                   \
    _mm512_storeu_si512(c + r * ldc + 16, c##r##1);                              \
    _mm512_storeu_si512(c + r * ldc + 32, c##r##2);                              \
    _mm512_storeu_si512(c + r * ldc + 48, c##r##3);                              \
  }

std::int32_t load4(const std::int8_t* p) {
  std::int32_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

template <std::size_t R>
void block(const std::int8_t* a, std::size_t lda, const std::uint8_t* panel, std::size_t groups, std::int32_t* c,
           std::size_t ldc, const std::uint8_t* prefetch, std::size_t prefetch_lines, bool overwrite) {
  ZK_ROW_DECL(0) ZK_ROW_DECL(1) ZK_ROW_DECL(2) ZK_ROW_DECL(3) ZK_ROW_DECL(4) ZK_ROW_DECL(5)
  for (std::size_t g = 0; g < groups; ++g) {
    if (g < prefetch_lines) _mm_prefetch(reinterpret_cast<const char*>(prefetch + 64 * g), _MM_HINT_T1);
    const std::uint8_t* bg = panel + g * kGroupBytes;
    const __m512i b0 = _mm512_loadu_si512(bg);
    const __m512i b1 = _mm512_loadu_si512(bg + 64);
    const __m512i b2 = _mm512_loadu_si512(bg + 128);
    const __m512i b3 = _mm512_loadu_si512(bg + 192);
    ZK_ROW_STEP(0) ZK_ROW_STEP(1) ZK_ROW_STEP(2) ZK_ROW_STEP(3) ZK_ROW_STEP(4) ZK_ROW_STEP(5)
  }
  ZK_ROW_STORE(0) ZK_ROW_STORE(1) ZK_ROW_STORE(2) ZK_ROW_STORE(3) ZK_ROW_STORE(4) ZK_ROW_STORE(5)
}

#undef ZK_ROW_DECL
#undef ZK_ROW_STEP
#undef ZK_ROW_STORE

using Block = void (*)(const std::int8_t*, std::size_t, const std::uint8_t*, std::size_t, std::int32_t*, std::size_t,
                      const std::uint8_t*, std::size_t, bool);
constexpr Block kBlocks[kRows + 1] = {nullptr, block<1>, block<2>, block<3>, block<4>, block<5>, block<6>};

}  // namespace

void panel_kernel_avx512_vnni(const std::int8_t* a, std::size_t lda, std::size_t rows, const std::uint8_t* panel,
                              std::size_t groups, std::int32_t* c, std::size_t ldc, const std::uint8_t* prefetch,
                              std::size_t prefetch_bytes, bool overwrite) {
  // One line of the next panel per group step, until all of it is requested.
  std::size_t lines = prefetch == nullptr ? 0 : (prefetch_bytes + 63) / 64;
  for (std::size_t r = 0; r < rows; r += kRows) {
    const std::size_t take = rows - r < kRows ? rows - r : kRows;
    const std::size_t now = lines < groups ? lines : groups;
    kBlocks[take](a + r * lda, lda, panel, groups, c + r * ldc, ldc, prefetch, now, overwrite);
    prefetch += 64 * now;
    lines -= now;
  }
}

void dense_rows_avx512(std::int8_t* dst, const std::int8_t* a, std::size_t lda, std::size_t rows, std::size_t bytes) {
  constexpr std::size_t kAhead = 4;  // rows prefetched ahead of the copy
  const std::size_t whole = bytes / 64 * 64;
  const __mmask64 tail = bytes % 64 == 0 ? 0 : (~__mmask64{0} >> (64 - bytes % 64));
  for (std::size_t r = 0; r < rows; ++r) {
    if (r + kAhead < rows) {
      const std::int8_t* ahead = a + (r + kAhead) * lda;
      for (std::size_t b = 0; b < bytes; b += 64) _mm_prefetch(reinterpret_cast<const char*>(ahead + b), _MM_HINT_T0);
    }
    const std::int8_t* src = a + r * lda;
    std::int8_t* out = dst + r * bytes;
    for (std::size_t b = 0; b < whole; b += 64) _mm512_storeu_si512(out + b, _mm512_loadu_si512(src + b));
    if (tail != 0) _mm512_mask_storeu_epi8(out + whole, tail, _mm512_maskz_loadu_epi8(tail, src + whole));
  }
}

}  // namespace zk_pow::cpu_product::detail
