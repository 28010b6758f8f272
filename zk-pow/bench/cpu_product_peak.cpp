#include "cpu_product_peak.hpp"

#include <immintrin.h>

#include <cstdint>

namespace zk_pow::cpu_product::bench {
namespace {

// The loops are written in assembly: compilers keep arrays of vector
// accumulators in memory, which would measure the store path, not the
// multiplier. Register contents do not change the instructions' throughput,
// so the values are whatever the registers held.

#define ZK_STR(x) #x
#define ZK_DPBUSD(i) "vpdpbusd %%zmm30, %%zmm31, %%zmm" ZK_STR(i) "\n\t"
#define ZK_MADD(i)                                            \
  "vpmaddubsw %%ymm13, %%ymm12, %%ymm" ZK_STR(i) "\n\t"      \
  "vpmaddwd %%ymm14, %%ymm" ZK_STR(i) ", %%ymm" ZK_STR(i) "\n\t"

// 24 independent vpdpbusd chains per round cover its latency.
__attribute__((target("avx512f"))) std::uint64_t peak_avx512_vnni(std::uint64_t rounds) {
  if (rounds == 0) return 0;
  std::uint64_t left = rounds;
  __asm__ volatile(
      "vpternlogd $0xff, %%zmm30, %%zmm30, %%zmm30\n\t"
      "vpternlogd $0xff, %%zmm31, %%zmm31, %%zmm31\n\t"
      "1:\n\t" ZK_DPBUSD(0) ZK_DPBUSD(1) ZK_DPBUSD(2) ZK_DPBUSD(3) ZK_DPBUSD(4) ZK_DPBUSD(5) ZK_DPBUSD(6)
          ZK_DPBUSD(7) ZK_DPBUSD(8) ZK_DPBUSD(9) ZK_DPBUSD(10) ZK_DPBUSD(11) ZK_DPBUSD(12) ZK_DPBUSD(13)
              ZK_DPBUSD(14) ZK_DPBUSD(15) ZK_DPBUSD(16) ZK_DPBUSD(17) ZK_DPBUSD(18) ZK_DPBUSD(19) ZK_DPBUSD(20)
                  ZK_DPBUSD(21) ZK_DPBUSD(22) ZK_DPBUSD(23)
      "dec %0\n\t"
      "jnz 1b\n\t"
      "vzeroupper\n\t"
      : "+r"(left)
      :
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
        "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm30",
        "xmm31", "cc");
  return rounds * 24 * 64;
}

// vpmaddubsw then vpmaddwd against ones, 32 multiply-accumulates, on 12
// independent chains (the vpaddd into a running sum is left out, so this is
// an upper bound of what the three-instruction step can reach).
std::uint64_t peak_avx2(std::uint64_t rounds) {
  if (rounds == 0) return 0;
  std::uint64_t left = rounds;
  __asm__ volatile(
      "1:\n\t" ZK_MADD(0) ZK_MADD(1) ZK_MADD(2) ZK_MADD(3) ZK_MADD(4) ZK_MADD(5) ZK_MADD(6) ZK_MADD(7) ZK_MADD(8)
          ZK_MADD(9) ZK_MADD(10) ZK_MADD(11)
      "dec %0\n\t"
      "jnz 1b\n\t"
      "vzeroupper\n\t"
      : "+r"(left)
      :
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
        "xmm13", "xmm14", "cc");
  return rounds * 12 * 32;
}

// Four independent tdpbsud per round on tiles that stay in registers
// (16 x 16 x 64 = 16384 multiply-accumulates each).
struct alignas(64) TileConfig {
  std::uint8_t palette = 1;
  std::uint8_t start_row = 0;
  std::uint8_t reserved[14] = {};
  std::uint16_t bytes_per_row[16] = {64, 64, 64, 64, 64, 64, 64, 64};
  std::uint8_t rows[16] = {16, 16, 16, 16, 16, 16, 16, 16};
};

__attribute__((target("amx-tile,amx-int8"))) std::uint64_t peak_amx(std::uint64_t rounds) {
  static const TileConfig config;
  alignas(64) static const std::int8_t zeros[1024] = {};
  _tile_loadconfig(&config);
  _tile_zero(0);
  _tile_zero(1);
  _tile_zero(2);
  _tile_zero(3);
  _tile_loadd(4, zeros, 64);
  _tile_loadd(5, zeros, 64);
  _tile_loadd(6, zeros, 64);
  _tile_loadd(7, zeros, 64);
  for (std::uint64_t r = 0; r < rounds; ++r) {
    _tile_dpbsud(0, 4, 6);
    _tile_dpbsud(1, 4, 7);
    _tile_dpbsud(2, 5, 6);
    _tile_dpbsud(3, 5, 7);
  }
  _tile_release();
  return rounds * 4 * 16 * 16 * 64;
}

#undef ZK_STR
#undef ZK_DPBUSD
#undef ZK_MADD

}  // namespace

std::uint64_t int8_peak(Isa isa, std::uint64_t rounds) {
  switch (isa) {
    case Isa::Amx:
      return peak_amx(rounds);
    case Isa::Avx512Vnni:
      return peak_avx512_vnni(rounds);
    case Isa::Avx2:
      return peak_avx2(rounds);
    case Isa::Portable:
      break;
  }
  return 0;
}

}  // namespace zk_pow::cpu_product::bench
