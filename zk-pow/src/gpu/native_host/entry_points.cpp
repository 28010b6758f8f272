/*
 * Builds the NativeEntryPoints table that routes each native GEMM and K-checkpoint slot to a CPU
 * function in this directory. An immediately invoked lambda fills the table on the first call, and
 * every call returns a reference to that one static object.
 */
#include <zk_pow/gpu/native_host.hpp>

#include "gemm_entries.hpp"
#include "kcheckpoint_entries.hpp"

namespace zk_pow::gpu::native_host {

const device::NativeEntryPoints& entry_points() {
  // Function-local static initialization runs once, even with concurrent first callers.
  static const device::NativeEntryPoints table = [] {
    device::NativeEntryPoints t;
    t.cutlass_gemm_int8_accumulate = &gemm_accumulate;
    t.cutlass_gemm_int8_accumulate_xor = &gemm_accumulate_xor;
    t.cutlass_gemm_int8_accumulate_xor_128_overwrite = &gemm_accumulate_xor_128_overwrite;
    t.cutlass_gemm_int8_accumulate_xor_128 = &gemm_accumulate_xor_128;
    t.cutlass_gemm_int8_accumulate_tuned = &gemm_accumulate_tuned;
    t.cutlass_gemm_int8_tile_probe = &gemm_tile_probe;
    t.cutlass_gemm_int8_kcheckpoint = &kcheckpoint;
    // This slot gets the Ampere wrapper, which forwards to kcheckpoint.
    t.cutlass_gemm_int8_kcheckpoint_ampere = &kcheckpoint_ampere;
    t.cutlass_gemm_int8_kcheckpoint_ada_v2 = &kcheckpoint_ada_v2;
    t.cutlass_gemm_int8_kcheckpoint_hopper = &kcheckpoint_hopper;
    t.cutlass_gemm_int8_kcheckpoint_hopper_wgmma = &kcheckpoint_hopper_wgmma;
    t.cutlass_gemm_int8_kcheckpoint_hopper_persistent = &kcheckpoint_hopper_persistent;
    t.cutlass_gemm_int8_kcheckpoint_hopper_torvex = &kcheckpoint_hopper_torvex;
    t.cutlass_gemm_int8_kcheckpoint_hopper_torvex_native = &kcheckpoint_hopper_torvex_native;
    return t;
  }();
  return table;
}

}  // namespace zk_pow::gpu::native_host
