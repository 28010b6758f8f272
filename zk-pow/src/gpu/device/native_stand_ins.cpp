/*
 * Builds the refusing entry-point tables. Text lets string literals serve as template arguments.
 * Refuse turns an entry's name and a reason into a static function with that entry's exact
 * signature. refusing_table fills every slot listed here with such a function, and each public
 * accessor keeps one static table built on first use.
 */
#include "native_stand_ins.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>

namespace zk_pow::gpu::device {
namespace {

// A structural literal wrapper. N counts the terminating null, so chars stays null-terminated and
// can be passed to printf's %s.
template <std::size_t N>
struct Text {
  char chars[N];
  constexpr Text(const char (&text)[N]) { std::copy_n(text, N, chars); }  // NOLINT: literal wrapper
};

template <Text Name, Text Reason, class Fn>
struct Refuse;

// Only bool-returning function pointers match this specialisation. An entry with any other
// signature leaves Refuse incomplete and fails to compile.
template <Text Name, Text Reason, class... Args>
struct Refuse<Name, Reason, bool (*)(Args...)> {
  static bool call(Args...) {
    std::fprintf(stderr, "%s: %s\n", Name.chars, Reason.chars);
    return false;
  }
};

template <Text Reason>
NativeEntryPoints refusing_table() {
  NativeEntryPoints t;
// #entry stringises the member name so each message names the entry that was called, e.g.
// "cutlass_gemm_int8_tile_probe: not built into this program".
#define QUARN_REFUSE(entry) t.entry = &Refuse<#entry, Reason, decltype(t.entry)>::call
  QUARN_REFUSE(cutlass_gemm_int8_accumulate);
  QUARN_REFUSE(cutlass_gemm_int8_accumulate_xor);
  QUARN_REFUSE(cutlass_gemm_int8_accumulate_xor_128_overwrite);
  QUARN_REFUSE(cutlass_gemm_int8_accumulate_xor_128);
  QUARN_REFUSE(cutlass_gemm_int8_accumulate_tuned);
  QUARN_REFUSE(cutlass_gemm_int8_tile_probe);
  QUARN_REFUSE(cutlass_gemm_int8_kcheckpoint);
  QUARN_REFUSE(cutlass_gemm_int8_kcheckpoint_ampere);
  QUARN_REFUSE(cutlass_gemm_int8_kcheckpoint_ada_v2);
  QUARN_REFUSE(cutlass_gemm_int8_kcheckpoint_hopper);
  QUARN_REFUSE(cutlass_gemm_int8_kcheckpoint_hopper_wgmma);
  QUARN_REFUSE(cutlass_gemm_int8_kcheckpoint_hopper_persistent);
  QUARN_REFUSE(cutlass_gemm_int8_kcheckpoint_hopper_torvex);
  QUARN_REFUSE(cutlass_gemm_int8_kcheckpoint_hopper_torvex_native);
#undef QUARN_REFUSE
  return t;
}

}  // namespace

const NativeEntryPoints& natives_unavailable_on_cpu() {
  static const NativeEntryPoints table = refusing_table<"not available on the cpu device">();
  return table;
}

const NativeEntryPoints& natives_not_built() {
  static const NativeEntryPoints table = refusing_table<"not built into this program">();
  return table;
}

}  // namespace zk_pow::gpu::device
