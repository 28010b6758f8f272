/*
 * Checks the chain from the matrices to a share verdict. `checkpoint_products` hands back C after
 * each rank-wide slice of the common dimension. `attempt_fingerprints` folds each tile's XOR of
 * those checkpoints into 16 slots. The noise keeps all-zero inputs from giving an empty
 * fingerprint. The jackpot digest is the keyed BLAKE3 of the fingerprint's little-endian words,
 * compared against the target as a little-endian number.
 */
#include "zk_pow/reference/a_fill.hpp"
#include "zk_pow/reference/fingerprint.hpp"
#include "zk_pow/reference/jackpot.hpp"
#include "zk_pow/reference/keys.hpp"
#include "zk_pow/reference/noise.hpp"
#include "zk_pow/reference/product.hpp"

#include "b3sum.hpp"

#include <gtest/gtest.h>

#include <bit>

namespace zk_pow::reference {
namespace {

std::vector<std::int8_t> full_range_bytes(std::uint64_t len, std::uint32_t seed) {
  // The last two arguments widen `a_fill` to the whole int8 range. The second seed is the
  // complement of the first.
  return a_fill(len, seed, ~seed, -128, 127);
}

TEST(Product, CheckpointsAreRunningSumsOfTheCommonDimension) {
  // k = 96 with rank 32 gives three checkpoints: q = 0, 1 and 2 sum x < 32, x < 64 and x < 96.
  const Shape shape{3, 5, 96, 32, 1, 1, Tiling::Contiguous};
  const auto a = full_range_bytes(shape.m * shape.k, 1);
  const auto bt = full_range_bytes(shape.n * shape.k, 2);
  std::uint64_t visited = 0;
  checkpoint_products(a, bt, shape, [&](std::uint64_t q, std::span<const std::int32_t> c) {
    EXPECT_EQ(q, visited++);
    for (std::uint64_t i = 0; i < shape.m; ++i) {
      for (std::uint64_t j = 0; j < shape.n; ++j) {
        std::int64_t sum = 0;
        // The sum is built in 64 bits and then cast, so it matches C's int32 entries (row-major m
        // x n) even if a sum overflowed 32 bits.
        for (std::uint64_t x = 0; x < (q + 1) * shape.rank; ++x) sum += a[i * shape.k + x] * bt[j * shape.k + x];
        EXPECT_EQ(c[i * shape.n + j], static_cast<std::int32_t>(sum));
      }
    }
  });
  EXPECT_EQ(visited, 3u);
}

TEST(Fingerprint, SlotsFollowTheCheckpoints) {
  // Q <= 16: slot s holds T_s alone; Q = 32: rotl32(T_s, 13) ^ T_(s+16).
  for (const std::uint64_t q_count : {4u, 16u, 32u}) {
    // k = 32 * Q with rank 32 gives Q checkpoints. A 16x16 C with 8x8 tiles has 4 tiles.
    const Shape shape{16, 16, 32 * q_count, 32, 8, 8, Tiling::Contiguous};
    const auto a = full_range_bytes(shape.m * shape.k, 3);
    const auto bt = full_range_bytes(shape.n * shape.k, 4);
    std::vector<std::vector<std::uint32_t>> xors(shape.tile_count());  // per tile, per checkpoint
    checkpoint_products(a, bt, shape, [&](std::uint64_t, std::span<const std::int32_t> c) {
      for (std::uint64_t t = 0; t < shape.tile_count(); ++t) xors[t].push_back(tile_xor(c, shape, t));
    });
    const auto fingerprints = attempt_fingerprints(a, bt, shape);
    for (std::uint64_t t = 0; t < shape.tile_count(); ++t) {
      for (std::uint64_t s = 0; s < 16; ++s) {
        std::uint32_t expected = 0;
        if (q_count == 32) expected = std::rotl(xors[t][s], 13) ^ xors[t][s + 16];
        else if (s < q_count) expected = xors[t][s];
        EXPECT_EQ(fingerprints[t][s], expected) << "Q " << q_count << " tile " << t << " slot " << s;
      }
    }
  }
}

TEST(Fingerprint, ZeroMatricesStillGiveANonzeroProduct) {
  const Shape shape{16, 16, 64, 32, 16, 16, Tiling::Contiguous};
  Key key{};
  key.fill(7);
  const auto a_noisy = noisy_a(std::vector<std::int8_t>(shape.m * shape.k, 0), shape, key);
  const auto fingerprints = attempt_fingerprints(a_noisy, noisy_bt(shape, key), shape);
  // A is all zero and B has no input beyond the key, so a nonzero fingerprint can only come from
  // the noise added by `noisy_a` and `noisy_bt`.
  EXPECT_NE(fingerprints[0], Fingerprint{});
}

TEST(Jackpot, DigestAtOrBelowTargetIsAHit) {
  Key target{};
  // Byte 31 is the most significant byte, so comparisons read the key from its last byte down.
  for (std::size_t b = 0; b < 32; ++b) target[b] = static_cast<std::uint8_t>(0x80 + b);
  target[0] = 0xFF;
  Key one_above = target;  // target + 1 carries out of byte 0
  // 0xFF + 1 wraps byte 0 to 0x00 and carries into byte 1, turning 0x81 into 0x82.
  one_above[0] = 0x00;
  one_above[1] += 1;
  Key one_below = target;
  one_below[0] = 0xFE;
  Key high_low_byte = target;  // smaller in byte 31 decides, whatever byte 0 says
  // Byte 31 drops from 0x9F to 0x9E. That decides the comparison, even though bytes 0 and 1 are
  // raised to 0xFF.
  high_low_byte[31] -= 1;
  high_low_byte[0] = 0xFF;
  high_low_byte[1] = 0xFF;
  const std::pair<Key, bool> cases[] = {
      {target, true}, {one_above, false}, {one_below, true}, {high_low_byte, true}};
  for (const auto& [digest, hit] : cases) EXPECT_EQ(is_hit(digest, target), hit);
}

TEST(Jackpot, DigestIsKeyedHashOfTheLittleEndianWords) {
  Fingerprint f{};
  for (std::size_t s = 0; s < 16; ++s) f[s] = 0x01020304u * static_cast<std::uint32_t>(s + 1);
  const auto bytes = fingerprint_bytes(f);
  // Slot 1 is 0x01020304 * 2 = 0x02040608. Stored little-endian at bytes 4..7, that is 08 06 04
  // 02.
  EXPECT_EQ(bytes[4], 0x08);
  EXPECT_EQ(bytes[7], 0x02);
  Key key{};
  key.fill(9);
  EXPECT_EQ(jackpot_digest(f, key), testing::b3sum(bytes, key));
}

}  // namespace
}  // namespace zk_pow::reference
