#include <zk_pow/cpu_product/isa.hpp>

namespace zk_pow::cpu_product {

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
  }
  return false;
}

Isa best_isa() {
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
  }
  return "unknown";
}

quarn::Result<Isa> parse_isa(std::string_view name) {
  for (const Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512Vnni}) {
    if (name != isa_name(isa)) continue;
    if (!isa_supported(isa)) return quarn::Error::format("this CPU cannot run the {} kernels", name);
    return isa;
  }
  return quarn::Error::format("unknown instruction set '{}' (portable, avx2, avx512-vnni)", name);
}

}  // namespace zk_pow::cpu_product
