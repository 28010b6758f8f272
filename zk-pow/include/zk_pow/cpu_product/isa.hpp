#pragma once
// Instruction sets the fused product has kernels for, and which of them the
// running CPU can execute. One build carries all kernels; the choice is made
// at run time.

#include <quarn/error.hpp>

#include <string_view>

namespace zk_pow::cpu_product {

enum class Isa {
  Portable,    // plain C++, any CPU
  Avx2,        // vpmaddubsw + vpmaddwd on 256-bit vectors
  Avx512Vnni,  // vpdpbusd on 512-bit vectors
  Amx,         // tdpbsud on 16 x 16 tiles (with AVX-512 VNNI for the edges)
};

// True when this CPU (and the OS's saved register state) can run the kernel.
// For AMX this also asks the kernel, once per process, for the tile state.
bool isa_supported(Isa isa);

// The fastest supported kernel.
Isa best_isa();

// "portable", "avx2", "avx512-vnni", "amx-int8".
std::string_view isa_name(Isa isa);

// Inverse of isa_name; also refuses a kernel this CPU cannot run.
quarn::Result<Isa> parse_isa(std::string_view name);

}  // namespace zk_pow::cpu_product
