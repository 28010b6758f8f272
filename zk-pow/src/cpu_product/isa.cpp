#include <zk_pow/cpu_product/isa.hpp>

#include <cpuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace zk_pow::cpu_product {
namespace {

std::uint64_t xcr0() {
  std::uint32_t lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (std::uint64_t{hi} << 32) | lo;
}

// AMX needs the CPU's tile and int8 features, the OS's support for the tile
// state, and Linux's per-process permission to use it (arch_prctl
// ARCH_REQ_XCOMP_PERM for XTILEDATA), which is granted once and then holds
// for every thread of the process.
bool amx_usable() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  constexpr unsigned kAmxTile = 1U << 24, kAmxInt8 = 1U << 25;
  if ((d & kAmxTile) == 0 || (d & kAmxInt8) == 0) return false;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0) return false;
  constexpr std::uint64_t kTileState = (1ULL << 17) | (1ULL << 18);
  if ((xcr0() & kTileState) != kTileState) return false;
  constexpr long kReqXcompPerm = 0x1023;
  constexpr long kXtileData = 18;
  return syscall(SYS_arch_prctl, kReqXcompPerm, kXtileData) == 0;
}

}  // namespace

// __builtin_cpu_supports also checks that the OS saves the vector registers
// (XCR0), so a feature it reports is usable.
bool isa_supported(Isa isa) {
  switch (isa) {
    case Isa::Portable:
      return true;
    case Isa::Avx2:
      return __builtin_cpu_supports("avx2");
    case Isa::Avx512Vnni:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vnni");
    case Isa::Amx: {
      static const bool usable = amx_usable();
      return usable && isa_supported(Isa::Avx512Vnni);
    }
  }
  return false;
}

Isa best_isa() {
  if (isa_supported(Isa::Amx)) return Isa::Amx;
  if (isa_supported(Isa::Avx512Vnni)) return Isa::Avx512Vnni;
  if (isa_supported(Isa::Avx2)) return Isa::Avx2;
  return Isa::Portable;
}

std::string_view isa_name(Isa isa) {
  switch (isa) {
    case Isa::Portable:
      return "portable";
    case Isa::Avx2:
      return "avx2";
    case Isa::Avx512Vnni:
      return "avx512-vnni";
    case Isa::Amx:
      return "amx-int8";
  }
  return "unknown";
}

quarn::Result<Isa> parse_isa(std::string_view name) {
  for (const Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512Vnni, Isa::Amx}) {
    if (name != isa_name(isa)) continue;
    if (!isa_supported(isa)) return quarn::Error::format("this CPU cannot run the {} kernels", name);
    return isa;
  }
  return quarn::Error::format("unknown instruction set '{}' (portable, avx2, avx512-vnni, amx-int8)", name);
}

}  // namespace zk_pow::cpu_product
