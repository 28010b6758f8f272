// Host code compiled by nvcc: CUTLASS's conversions need the CUDA headers.
// The per-element epilogues of the plain CUTLASS slice products, run on the
// host: the accumulate product's single-precision sum with rounding and
// saturation, and the tuned product's integer alpha = 1, beta * C.

#include "native/sm80/output_ops.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zk_pow::native_test {
namespace {

using quarn_native::sm80::ClampOp;
using quarn_native::sm80::IntegerOp;

cutlass::Array<std::int32_t, 4> array(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
  cutlass::Array<std::int32_t, 4> x;
  x[0] = a;
  x[1] = b;
  x[2] = c;
  x[3] = d;
  return x;
}

TEST(GemmOutputOps, AccumulateSumsInSinglePrecisionAndSaturates) {
  const ClampOp op(ClampOp::Params(1.0f, 1.0f));
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  const auto out = op(array(1 << 24, 5, (1 << 30) + 3, kMin), array(1, -7, -(1 << 30), -1));
  EXPECT_EQ(out[0], 1 << 24);  // 2^24 + 1 has no float; it rounds to 2^24
  EXPECT_EQ(out[1], -2);
  EXPECT_EQ(out[2], 0);  // 2^30 + 3 rounds to 2^30 before the sum
  EXPECT_EQ(out[3], kMin);  // clamped to the lower limit
  // Above the upper limit the device's float-to-int conversion saturates;
  // the host's does not, so that end is not checked here.
}

TEST(GemmOutputOps, TunedAddsBetaTimesC) {
  const auto out = IntegerOp(IntegerOp::Params(1, 3))(array((1 << 24) + 1, 5, -9, 0), array(0, 2, 3, -4));
  EXPECT_EQ(out[0], (1 << 24) + 1);
  EXPECT_EQ(out[1], 11);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], -12);
  // beta = 0: C is not part of the result.
  EXPECT_EQ((IntegerOp(IntegerOp::Params(1, 0))(array(7, 7, 7, 7), array(100, 100, 100, 100))[2]), 7);
}

}  // namespace
}  // namespace zk_pow::native_test
