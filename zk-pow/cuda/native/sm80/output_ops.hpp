#pragma once
// The per-element epilogues of the plain CUTLASS slice products (host and
// device code).

#include <cutlass/epilogue/thread/linear_combination.h>
#include <cutlass/epilogue/thread/linear_combination_clamp.h>

#include <cstdint>

namespace quarn_native::sm80 {

// cutlass_gemm_int8_accumulate: C = float(acc) + float(C), rounded to the
// nearest integer and saturated to the 32-bit range (alpha = beta = 1).
using ClampOp = cutlass::epilogue::thread::LinearCombinationClamp<std::int32_t, 4, std::int32_t, float>;

// cutlass_gemm_int8_accumulate_tuned and the tile probe: C = acc + beta * C in
// 32-bit integers (alpha = 1).
using IntegerOp = cutlass::epilogue::thread::LinearCombination<std::int32_t, 4, std::int32_t, std::int32_t>;

}  // namespace quarn_native::sm80
