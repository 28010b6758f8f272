/*
 * Tests PeriodicPattern, a six-number description of a sorted index set as up to three nested
 * levels, each a stride and a count. from_list decomposes an explicit list and must rebuild it
 * through indices() and element_count(). from_bytes and to_bytes map the same six numbers to a
 * six-byte form and must round-trip. Both builders refuse non-canonical or out-of-range input with
 * exact messages, and is_valid() judges a pattern built directly from numbers.
 */
#include "zk_pow/api/periodic_pattern.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace zk_pow::api {
namespace {

// Indices 0 through len - 1, a single stride-1 level; run(0) would be empty.
std::vector<std::uint32_t> run(std::uint32_t len) {
  std::vector<std::uint32_t> v(len);
  std::iota(v.begin(), v.end(), 0u);
  return v;
}

// 64 indices in pairs at every eighth column (0, 1, 8, 9, ..., 248, 249), which decompose into
// stride 1 count 2, then stride 8 count 32.
std::vector<std::uint32_t> hopper_columns() {
  std::vector<std::uint32_t> v;
  for (std::uint32_t j = 0; j < 32; ++j) {
    v.push_back(8 * j);
    v.push_back(8 * j + 1);
  }
  return v;
}

TEST(PeriodicPattern, FromListDecomposesLevels) {
  // Expected values read as stride and count per level, innermost first; a level that adds nothing
  // has count 1 and takes the span below it as its stride, so {0, 8} gives {8, 2, 16, 1, 16, 1}
  // with 8 · 2 = 16.
  const std::pair<std::vector<std::uint32_t>, PeriodicPattern> cases[] = {
      {{0, 1, 2, 3}, {1, 4, 4, 1, 4, 1}},
      {{0, 8}, {8, 2, 16, 1, 16, 1}},
      {hopper_columns(), {1, 2, 8, 32, 256, 1}},
      {{0}, {1, 1, 1, 1, 1, 1}},
      {run(16), {1, 16, 16, 1, 16, 1}},
      {run(256), {1, 256, 256, 1, 256, 1}},
      // three levels: pairs, four pairs per block, three blocks
      {{0, 1, 4, 5, 8, 9, 12, 13, 96, 97, 100, 101, 104, 105, 108, 109, 192, 193, 196, 197, 200, 201, 204, 205},
       {1, 2, 4, 4, 96, 3}},
  };
  // Beyond the decomposition, each case must also be valid and expand back to exactly the same
  // list and length.
  for (const auto& [list, expected] : cases) {
    auto pattern = PeriodicPattern::from_list(list);
    ASSERT_TRUE(pattern.ok()) << pattern.error().message();
    EXPECT_EQ(*pattern, expected);
    EXPECT_TRUE(pattern->is_valid());
    EXPECT_EQ(pattern->indices(), list);
    EXPECT_EQ(pattern->element_count(), list.size());
  }
}

TEST(PeriodicPattern, FromListRefusals) {
  // Messages must match exactly; the last list nests pairs four deep, at strides 1, 3, 10 and 30.
  const std::pair<std::vector<std::uint32_t>, std::string> cases[] = {
      {{}, "Pattern cannot be empty"},
      {{0, 2, 3}, "Pattern is not periodic"},
      {{1, 2}, "Pattern must start at 0"},
      {{0, 0}, "Pattern must be sorted and have no duplicates"},
      {{2, 1}, "Pattern must be sorted and have no duplicates"},
      {run(512), "Constructed pattern is not valid"},  // count 512 does not fit a byte
      {{0, 1, 3, 4, 10, 11, 13, 14, 30, 31, 33, 34, 40, 41, 43, 44}, "Pattern needs more than three levels"},
  };
  for (const auto& [list, message] : cases) {
    auto pattern = PeriodicPattern::from_list(list);
    ASSERT_FALSE(pattern.ok()) << message;
    EXPECT_EQ(pattern.error().message(), message);
  }
}

TEST(PeriodicPattern, FromBytes) {
  using Bytes = std::vector<std::uint8_t>;
  // In these cases each byte is one below its field: the first two give stride0 and count0, and
  // each later pair gives the ratio of a level's stride to the span below it and that level's
  // count. So {0, 1, 3, 31, 0, 0} gives stride 1, count 2, stride 2 · 4 = 8, count 32, stride 256
  // · 1 = 256, count 1.
  const std::pair<Bytes, PeriodicPattern> accepted[] = {
      {{0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}},
      {{0, 1, 3, 31, 0, 0}, {1, 2, 8, 32, 256, 1}},
      {{0, 1, 1, 1, 1, 1}, {1, 2, 4, 2, 16, 2}},
      {{255, 255, 0, 0, 0, 0}, {256, 256, 65536, 1, 65536, 1}},
  };
  for (const auto& [wire, expected] : accepted) {
    auto pattern = PeriodicPattern::from_bytes(wire);
    ASSERT_TRUE(pattern.ok()) << pattern.error().message();
    EXPECT_EQ(*pattern, expected);
    // to_bytes must restore the exact input, so accepted input is already in the one form to_bytes
    // writes.
    auto bytes = pattern->to_bytes();
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), wire);
  }

  // Only exactly six bytes are accepted; the other cases have the right length but each breaks one
  // canonical or range rule.
  const std::pair<Bytes, std::string> refused[] = {
      {{0, 0, 0, 0, 0}, "Expected 6 bytes, got 5"},
      {{0, 0, 0, 0, 0, 0, 0}, "Expected 6 bytes, got 7"},
      {{1, 0, 0, 0, 0, 0}, "Using non-canonical representation"},    // stride of a single index
      {{0, 0, 0, 1, 0, 0}, "Using non-canonical representation"},    // level 1 above a count-1 level
      {{0, 1, 1, 0, 0, 0}, "Using non-canonical representation"},    // ratio with count1 = 1
      {{0, 1, 0, 1, 0, 0}, "A single stride must not be broken"},
      {{255, 255, 255, 1, 0, 0}, "Pattern must have period <= 2^24"},  // span1 = 2^25
      {{0, 1, 0, 0, 0, 1}, "Using non-canonical representation"},    // level 2 above a trivial level 1
      {{0, 1, 1, 1, 0, 1}, "A single stride must not be broken"},
      {{0, 1, 1, 1, 1, 0}, "Using non-canonical representation"},    // ratio with count2 = 1
      {{0, 0, 1, 0, 0, 0}, "Using non-canonical representation"},    // ratio above a single index
      {{0, 255, 255, 255, 1, 1}, "Pattern must have period <= 2^24"},  // 2^24 · 4
  };
  for (const auto& [bytes, message] : refused) {
    auto pattern = PeriodicPattern::from_bytes(bytes);
    ASSERT_FALSE(pattern.ok()) << message;
    EXPECT_EQ(pattern.error().message(), message);
  }
}

// is_valid is checked on numbers given directly, bypassing from_list and from_bytes, so it must
// reject forms those builders never produce.
TEST(PeriodicPattern, IsValidOnlyForCanonicalNumbers) {
  EXPECT_TRUE((PeriodicPattern{1, 16, 16, 1, 16, 1}.is_valid()));
  EXPECT_FALSE((PeriodicPattern{1, 512, 512, 1, 512, 1}.is_valid()));  // count beyond a byte
  EXPECT_FALSE((PeriodicPattern{1, 4, 6, 1, 6, 1}.is_valid()));        // stride1 not a multiple of the span
  EXPECT_FALSE((PeriodicPattern{0, 0, 0, 0, 0, 0}.is_valid()));        // zeros have no form at all
  EXPECT_FALSE((PeriodicPattern{1, 2, 2, 2, 4, 1}.is_valid()));        // one stride split in two levels
}

}  // namespace
}  // namespace zk_pow::api
