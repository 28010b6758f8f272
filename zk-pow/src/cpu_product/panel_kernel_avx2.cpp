// Compiled with -mavx2; called only when the CPU has AVX2.
#include "panel_kernels.hpp"

#include <immintrin.h>

#include <cstring>

namespace zk_pow::cpu_product::detail {
namespace {

// Why no sum can saturate: vpmaddubsw multiplies an unsigned byte of the
// packed right operand by a signed byte of A and adds adjacent pairs into a
// signed 16-bit word with saturation. The packing stores bt + 64, in
// 0 ... 127 because |bt| <= 63 (the packing checks -64 ... 63 and otherwise
// leaves the product to the portable kernel); any A byte lies in -128 ... 127.
// So each pair sum is at most 2 * 127 * 128 = 32512 in magnitude, below
// 32767: the 16-bit step is exact. vpmaddwd against ones then adds the two
// pairs of a column into 32 bits exactly, and vpaddd accumulates with
// wrap-around, so each lane holds sum a * (bt + 64) modulo 2^32; the caller
// subtracts 64 * sum a modulo 2^32, leaving sum a * bt exactly as the
// reference's wrapping sum.

constexpr std::size_t kRows = 4;      // rows of A per register block
constexpr std::size_t kColumns = 16;  // columns per register block: two vectors of 8 lanes
constexpr std::size_t kGroupBytes = 64 * 4;

__m256i broadcast4(const std::int8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, sizeof v);
  return _mm256_set1_epi32(v);
}

// Named accumulators rather than an array, which GCC would keep in memory.
#define ZK_ROW_DECL(r)                                                                      \
  __m256i c##r##0, c##r##1;                                                                 \
  if constexpr (R > r) {                                                                    \
    c##r##0 = overwrite ? _mm256_setzero_si256()                                            \
                        : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + r * ldc));  \
    c##r##1 = overwrite ? _mm256_setzero_si256()                                            \
                        : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + r * ldc + 8)); \
  }
#define ZK_ROW_STEP(r)                                                                      \
  if constexpr (R > r) {                                                                    \
    const __m256i av = broadcast4(a + r * lda + 4 * g);                                     \
    c##r##0 = _mm256_add_epi32(c##r##0, _mm256_madd_epi16(_mm256_maddubs_epi16(b0, av), ones)); \
    c##r##1 = _mm256_add_epi32(c##r##1, _mm256_madd_epi16(_mm256_maddubs_epi16(b1, av), ones)); \
  }
#define ZK_ROW_STORE(r)                                                                     \
  if constexpr (R > r) {                                                                    \
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(c + r * ldc), c##r##0);                  \
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(c + r * ldc + 8), c##r##1);              \
  }

template <std::size_t R>
void block(const std::int8_t* a, std::size_t lda, const std::uint8_t* panel, std::size_t groups, std::int32_t* c,
           std::size_t ldc, const std::uint8_t* prefetch, std::size_t prefetch_lines, bool overwrite) {
  const __m256i ones = _mm256_set1_epi16(1);
  ZK_ROW_DECL(0) ZK_ROW_DECL(1) ZK_ROW_DECL(2) ZK_ROW_DECL(3)
  for (std::size_t g = 0; g < groups; ++g) {
    if (g < prefetch_lines) _mm_prefetch(reinterpret_cast<const char*>(prefetch + 64 * g), _MM_HINT_T1);
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + g * kGroupBytes));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + g * kGroupBytes + 32));
    ZK_ROW_STEP(0) ZK_ROW_STEP(1) ZK_ROW_STEP(2) ZK_ROW_STEP(3)
  }
  ZK_ROW_STORE(0) ZK_ROW_STORE(1) ZK_ROW_STORE(2) ZK_ROW_STORE(3)
}

#undef ZK_ROW_DECL
#undef ZK_ROW_STEP
#undef ZK_ROW_STORE

using Block = void (*)(const std::int8_t*, std::size_t, const std::uint8_t*, std::size_t, std::int32_t*, std::size_t,
                      const std::uint8_t*, std::size_t, bool);
constexpr Block kBlocks[kRows + 1] = {nullptr, block<1>, block<2>, block<3>, block<4>};

}  // namespace

void panel_kernel_avx2(const std::int8_t* a, std::size_t lda, std::size_t rows, const std::uint8_t* panel,
                       std::size_t groups, std::int32_t* c, std::size_t ldc, const std::uint8_t* prefetch,
                       std::size_t prefetch_bytes, bool overwrite) {
  // One line of the next panel per group step, until all of it is requested.
  std::size_t lines = prefetch == nullptr ? 0 : (prefetch_bytes + 63) / 64;
  // Column blocks outside, so each 16-column strip of the panel stays in L1
  // while every row block passes over it.
  for (std::size_t col = 0; col < 64; col += kColumns) {
    for (std::size_t r = 0; r < rows; r += kRows) {
      const std::size_t take = rows - r < kRows ? rows - r : kRows;
      const std::size_t now = lines < groups ? lines : groups;
      kBlocks[take](a + r * lda, lda, panel + col * 4, groups, c + r * ldc + col, ldc, prefetch, now, overwrite);
      prefetch += 64 * now;
      lines -= now;
    }
  }
}

}  // namespace zk_pow::cpu_product::detail
