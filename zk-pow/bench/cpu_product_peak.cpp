#include "cpu_product_peak.hpp"

#include <immintrin.h>

namespace zk_pow::cpu_product::bench {
namespace {

constexpr int kAccumulators = 24;  // enough independent chains to cover the instruction's latency

__attribute__((target("avx512f,avx512bw,avx512vnni"))) PeakRun peak_avx512_vnni(std::uint64_t rounds) {
  __m512i acc[kAccumulators];
  for (int i = 0; i < kAccumulators; ++i) acc[i] = _mm512_set1_epi32(i);
  const __m512i u = _mm512_set1_epi8(3);
  const __m512i s = _mm512_set1_epi8(-2);
  for (std::uint64_t r = 0; r < rounds; ++r) {
    for (int i = 0; i < kAccumulators; ++i) acc[i] = _mm512_dpbusd_epi32(acc[i], u, s);
  }
  __m512i x = acc[0];
  for (int i = 1; i < kAccumulators; ++i) x = _mm512_xor_si512(x, acc[i]);
  return {rounds * kAccumulators * 64, static_cast<std::uint32_t>(_mm512_reduce_add_epi32(x))};
}

__attribute__((target("avx2"))) PeakRun peak_avx2(std::uint64_t rounds) {
  constexpr int kChains = 10;  // 10 accumulators + 3 constants fit the 16 registers
  __m256i acc[kChains];
  for (int i = 0; i < kChains; ++i) acc[i] = _mm256_set1_epi32(i);
  __m256i u = _mm256_set1_epi8(3);
  const __m256i s = _mm256_set1_epi8(-2);
  const __m256i ones = _mm256_set1_epi16(1);
  for (std::uint64_t r = 0; r < rounds; ++r) {
    for (int i = 0; i < kChains; ++i) {
      // An opaque u per chain: the compiler may neither share nor hoist the products.
      __asm__ volatile("" : "+x"(u));
      acc[i] = _mm256_add_epi32(acc[i], _mm256_madd_epi16(_mm256_maddubs_epi16(u, s), ones));
    }
  }
  __m256i x = acc[0];
  for (int i = 1; i < kChains; ++i) x = _mm256_xor_si256(x, acc[i]);
  return {rounds * kChains * 32, static_cast<std::uint32_t>(_mm256_extract_epi32(x, 0))};
}

}  // namespace

PeakRun int8_peak(Isa isa, std::uint64_t rounds) {
  switch (isa) {
    case Isa::Avx512Vnni:
      return peak_avx512_vnni(rounds);
    case Isa::Avx2:
      return peak_avx2(rounds);
    case Isa::Portable:
      break;
  }
  return {};
}

}  // namespace zk_pow::cpu_product::bench
