#include <zk_pow/cpu_product/checkpoint_product.hpp>
#include <zk_pow/cpu_product/packed_rhs_cache.hpp>
#include <zk_pow/reference/fingerprint.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace zk_pow::cpu_product {
namespace {

std::vector<std::int8_t> noise(std::size_t count, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(-63, 63);
  std::vector<std::int8_t> out(count);
  for (auto& v : out) v = static_cast<std::int8_t>(dist(gen));
  return out;
}

constexpr std::uint64_t kN = 80, kK = 256, kRank = 128;

TEST(PackedRhsCache, ReusesAnUnchangedOperandAndRepacksARewrittenOne) {
  PackedRhsCache cache(2);
  auto bt = noise(kN * kK, 1);
  const Operand op{bt.data(), kN, kK};
  const auto first = cache.get(op, kK, kRank);
  EXPECT_EQ(cache.get(op, kK, kRank), first);  // next attempt of the job

  bt[kN * kK / 2] ^= 1;  // a new job writes the same buffer
  const auto second = cache.get(op, kK, kRank);
  EXPECT_NE(second, first);
  EXPECT_EQ(cache.get(op, kK, kRank), second);
  EXPECT_NE(cache.get(op, kK, kRank / 2), second);  // another rank is another packing
}

TEST(PackedRhsCache, KeepsAsManyOperandsAsItsCapacity) {
  PackedRhsCache cache(2);
  auto user = noise(kN * kK, 1), devfee = noise(kN * kK, 2), third = noise(kN * kK, 3);
  const auto u = cache.get({user.data(), kN, kK}, kK, kRank);
  const auto d = cache.get({devfee.data(), kN, kK}, kK, kRank);
  EXPECT_EQ(cache.get({user.data(), kN, kK}, kK, kRank), u);
  EXPECT_EQ(cache.get({devfee.data(), kN, kK}, kK, kRank), d);
  cache.get({third.data(), kN, kK}, kK, kRank);  // evicts the least recently used: user
  EXPECT_EQ(cache.get({devfee.data(), kN, kK}, kK, kRank), d);
  EXPECT_NE(cache.get({user.data(), kN, kK}, kK, kRank), u);
}

// Through the unpacked entry point: after the buffer is rewritten the
// fingerprints follow the new content, not the cached packing.
TEST(PackedRhsCache, UnpackedProductFollowsARewrittenBuffer) {
  const reference::Shape shape{32, kN, kK, kRank, 16, 16, reference::Tiling::Contiguous};
  const auto a = noise(shape.m * kK, 7);
  auto bt = noise(kN * kK, 8);
  for (int job = 0; job < 2; ++job) {
    if (job == 1) {
      const auto next = noise(kN * kK, 9);
      std::copy(next.begin(), next.end(), bt.begin());  // same buffer, new content
    }
    std::vector<std::uint32_t> expected;
    for (const auto& f : reference::attempt_fingerprints(a, bt, shape)) {
      expected.insert(expected.end(), f.begin(), f.end());
    }
    std::vector<std::uint32_t> got(expected.size(), 0);
    checkpoint_fingerprints({a.data(), shape.m, kK}, {bt.data(), kN, kK}, kK, kRank, {16, 16, kN / 16}, got.data());
    EXPECT_EQ(got, expected) << "job " << job;
  }
}

}  // namespace
}  // namespace zk_pow::cpu_product
