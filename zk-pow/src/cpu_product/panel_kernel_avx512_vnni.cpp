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

template <std::size_t R>
void block(const std::int8_t* a, std::size_t lda, const std::uint8_t* panel, std::size_t groups, std::int32_t* c,
           std::size_t ldc) {
  __m512i acc[R][4];
  for (std::size_t r = 0; r < R; ++r) {
    for (std::size_t v = 0; v < 4; ++v) acc[r][v] = _mm512_loadu_si512(c + r * ldc + 16 * v);
  }
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint8_t* bg = panel + g * kGroupBytes;
    const __m512i b0 = _mm512_loadu_si512(bg);
    const __m512i b1 = _mm512_loadu_si512(bg + 64);
    const __m512i b2 = _mm512_loadu_si512(bg + 128);
    const __m512i b3 = _mm512_loadu_si512(bg + 192);
    for (std::size_t r = 0; r < R; ++r) {
      std::int32_t word;
      std::memcpy(&word, a + r * lda + 4 * g, sizeof word);
      const __m512i av = _mm512_set1_epi32(word);
      acc[r][0] = _mm512_dpbusd_epi32(acc[r][0], b0, av);
      acc[r][1] = _mm512_dpbusd_epi32(acc[r][1], b1, av);
      acc[r][2] = _mm512_dpbusd_epi32(acc[r][2], b2, av);
      acc[r][3] = _mm512_dpbusd_epi32(acc[r][3], b3, av);
    }
  }
  for (std::size_t r = 0; r < R; ++r) {
    for (std::size_t v = 0; v < 4; ++v) _mm512_storeu_si512(c + r * ldc + 16 * v, acc[r][v]);
  }
}

using Block = void (*)(const std::int8_t*, std::size_t, const std::uint8_t*, std::size_t, std::int32_t*, std::size_t);
constexpr Block kBlocks[kRows + 1] = {nullptr, block<1>, block<2>, block<3>, block<4>, block<5>, block<6>};

}  // namespace

void panel_kernel_avx512_vnni(const std::int8_t* a, std::size_t lda, std::size_t rows, const std::uint8_t* panel,
                              std::size_t groups, std::int32_t* c, std::size_t ldc) {
  for (std::size_t r = 0; r < rows; r += kRows) {
    const std::size_t take = rows - r < kRows ? rows - r : kRows;
    kBlocks[take](a + r * lda, lda, panel, groups, c + r * ldc, ldc);
  }
}

}  // namespace zk_pow::cpu_product::detail
