#include "zk_pow/reference/a_fill.hpp"

#include <gtest/gtest.h>

namespace zk_pow::reference {
namespace {

TEST(AFill, KnownVectorsDependOnTotal) {
  struct Case {
    std::uint64_t total;
    std::vector<std::int8_t> bytes;
  };
  const Case cases[] = {
      {16, {-20, -18, 14, -43, 7, -38, -21, 17, 43, -62, 27, 25, -55, 62, 38, -27}},
      {20, {-16, -13, 53, -3, 55, 8, -60, -55, 48, 0, 3, 28, 2, -47, -42, 20, -17, 13, -32, -32}},
  };
  for (const Case& c : cases) EXPECT_EQ(a_fill(c.total, 0, 0), c.bytes) << "total " << c.total;
}

TEST(AFill, ShortLastGroupStartsFromItsOwnState) {
  // Group 1 of a 20-byte fill starts from s0 = 1 ^ seed0, s1 = 21 ^ seed1: the
  // same state as group 0 of a 16-byte fill with seeds 1 and 21 ^ 16.
  const auto fill = a_fill(20, 0, 0);
  const auto same_start = a_fill(16, 1, 21 ^ 16);
  EXPECT_EQ(std::vector<std::int8_t>(fill.begin() + 16, fill.end()),
            std::vector<std::int8_t>(same_start.begin(), same_start.begin() + 4));
}

TEST(AFill, ValuesStayInRange) {
  for (const std::int8_t v : a_fill(4096, 0x12345678, 0x9abcdef0)) {
    EXPECT_GE(v, -64);
    EXPECT_LE(v, 64);
  }
}

}  // namespace
}  // namespace zk_pow::reference
