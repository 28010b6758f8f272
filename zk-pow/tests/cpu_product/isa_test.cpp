/*
 * Checks that parse_isa inverts isa_name for each kernel this CPU supports, refuses unsupported
 * ones with an error mentioning "cannot run", and fails on an unknown name, and that best_isa
 * picks a runnable kernel.
 */
#include <zk_pow/cpu_product/isa.hpp>

#include <gtest/gtest.h>

namespace zk_pow::cpu_product {
namespace {

TEST(CpuProductIsa, NamesRoundTripForEverySupportedKernel) {
  for (const Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512Vnni, Isa::Amx}) {
    const auto parsed = parse_isa(isa_name(isa));
    if (isa_supported(isa)) {
      ASSERT_TRUE(parsed.ok()) << parsed.error().joined();
      EXPECT_EQ(parsed.value(), isa);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_NE(parsed.error().joined().find("cannot run"), std::string::npos);
    }
  }
  EXPECT_TRUE(isa_supported(best_isa()));
  EXPECT_FALSE(parse_isa("sse9").ok());
}

}  // namespace
}  // namespace zk_pow::cpu_product
