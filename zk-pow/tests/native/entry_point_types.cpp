// The C entry points of the native units have exactly the types of the
// device layer's table of native entry points, so the cuda device can hand
// them out as they are. (Compile-time only.)

#include <quarn_cuda/kcheckpoint/entry_points.h>

#include <zk_pow/gpu/device/native_entry_points.hpp>

#include <type_traits>

namespace zk_pow::native_test {

using Table = gpu::device::NativeEntryPoints;

#define QUARN_SAME_TYPE(entry) \
  static_assert(std::is_same_v<decltype(&::entry), decltype(Table{}.entry)>, #entry " matches the table")

QUARN_SAME_TYPE(cutlass_gemm_int8_accumulate);
QUARN_SAME_TYPE(cutlass_gemm_int8_accumulate_xor);
QUARN_SAME_TYPE(cutlass_gemm_int8_accumulate_xor_128_overwrite);
QUARN_SAME_TYPE(cutlass_gemm_int8_accumulate_xor_128);
QUARN_SAME_TYPE(cutlass_gemm_int8_accumulate_tuned);
QUARN_SAME_TYPE(cutlass_gemm_int8_tile_probe);
QUARN_SAME_TYPE(cutlass_gemm_int8_kcheckpoint);
QUARN_SAME_TYPE(cutlass_gemm_int8_kcheckpoint_ampere);
QUARN_SAME_TYPE(cutlass_gemm_int8_kcheckpoint_ada_v2);
QUARN_SAME_TYPE(cutlass_gemm_int8_kcheckpoint_hopper);
QUARN_SAME_TYPE(cutlass_gemm_int8_kcheckpoint_hopper_wgmma);
QUARN_SAME_TYPE(cutlass_gemm_int8_kcheckpoint_hopper_persistent);
QUARN_SAME_TYPE(cutlass_gemm_int8_kcheckpoint_hopper_torvex);
QUARN_SAME_TYPE(cutlass_gemm_int8_kcheckpoint_hopper_torvex_native);

#undef QUARN_SAME_TYPE

}  // namespace zk_pow::native_test
