/*
 * Supplies the table of native back-end entry points for the cuda device. Builds that define
 * ZK_POW_GPU_NO_NATIVE_UNITS hand back the shared refusing table, whose entries print a reason and
 * return false. Other builds fill a table with the addresses of the global functions declared by
 * the K-checkpoint entry-points header. Either way, callers get a reference to one process-wide
 * table.
 */
#include "cuda_natives.hpp"

#if defined(ZK_POW_GPU_NO_NATIVE_UNITS)
#include "../native_stand_ins.hpp"
#else
#include <quarn_cuda/kcheckpoint/entry_points.h>
#endif

namespace zk_pow::gpu::device::cuda {

#if defined(ZK_POW_GPU_NO_NATIVE_UNITS)
// A build without the nvcc-compiled back-ends (the sanitizer builds).
const NativeEntryPoints& native_entry_points() { return natives_not_built(); }
#else

// The nvcc-compiled CUTLASS products and K-checkpoint back-ends.
const NativeEntryPoints& native_entry_points() {
  // The lambda runs once, on the first call, under the language's thread-safe static
  // initialisation. Every caller then receives a reference to the same filled table, which lives
  // until the program ends.
  static const NativeEntryPoints table = [] {
    NativeEntryPoints t;
    t.cutlass_gemm_int8_accumulate = &::cutlass_gemm_int8_accumulate;
    t.cutlass_gemm_int8_accumulate_xor = &::cutlass_gemm_int8_accumulate_xor;
    t.cutlass_gemm_int8_accumulate_xor_128_overwrite = &::cutlass_gemm_int8_accumulate_xor_128_overwrite;
    t.cutlass_gemm_int8_accumulate_xor_128 = &::cutlass_gemm_int8_accumulate_xor_128;
    t.cutlass_gemm_int8_accumulate_tuned = &::cutlass_gemm_int8_accumulate_tuned;
    t.cutlass_gemm_int8_tile_probe = &::cutlass_gemm_int8_tile_probe;
    t.cutlass_gemm_int8_kcheckpoint = &::cutlass_gemm_int8_kcheckpoint;
    t.cutlass_gemm_int8_kcheckpoint_ampere = &::cutlass_gemm_int8_kcheckpoint_ampere;
    t.cutlass_gemm_int8_kcheckpoint_ada_v2 = &::cutlass_gemm_int8_kcheckpoint_ada_v2;
    t.cutlass_gemm_int8_kcheckpoint_hopper = &::cutlass_gemm_int8_kcheckpoint_hopper;
    t.cutlass_gemm_int8_kcheckpoint_hopper_wgmma = &::cutlass_gemm_int8_kcheckpoint_hopper_wgmma;
    t.cutlass_gemm_int8_kcheckpoint_hopper_persistent = &::cutlass_gemm_int8_kcheckpoint_hopper_persistent;
    t.cutlass_gemm_int8_kcheckpoint_hopper_torvex = &::cutlass_gemm_int8_kcheckpoint_hopper_torvex;
    t.cutlass_gemm_int8_kcheckpoint_hopper_torvex_native = &::cutlass_gemm_int8_kcheckpoint_hopper_torvex_native;
    return t;
  }();
  return table;
}
#endif

}  // namespace zk_pow::gpu::device::cuda
