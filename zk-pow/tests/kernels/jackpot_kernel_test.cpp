// The jackpot test: digests of the fingerprints against the share target, one
// record per attempt, tile origins under both tilings.

#include "kernel_launch.hpp"

#include <zk_pow/reference/jackpot.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace zk_pow::kernels_test {
namespace {

using reference::Fingerprint;
using reference::Key;
using reference::Shape;

struct Outcome {
  std::int32_t hit_flag = 0;
  // 0xDEAD in every field shows whether the kernel wrote a record at all.
  reference::HitRecord record{0xDEAD, 0xDEAD, 0xDEAD, 0xDEAD};
};

struct Attempt {
  Shape shape;
  std::vector<std::uint32_t> words;  // 16 per tile
  Key key{};

  // Tile t's fingerprint is words 16t through 16t + 15.
  Fingerprint fingerprint(std::uint64_t t) const {
    Fingerprint f{};
    std::copy_n(words.begin() + 16 * t, 16, f.begin());
    return f;
  }
  Key digest(std::uint64_t t) const { return reference::jackpot_digest(fingerprint(t), key); }

  Outcome run(const Key& target) const {
    Outcome out;
    const auto tiles = u32(shape.tile_count());
    const std::uint32_t mode = shape.tiling == reference::Tiling::Fragment ? 1 : 0;
    // 128 threads per block with at most 8192 blocks, so 300 tiles take 3 blocks. Mode 1 selects
    // the fragment tiling's origins.
    launch("jackpot_pow_kernel", dim3(std::min(ceil_div(tiles, 128), 8192u)), dim3(128), 0,
           static_cast<const std::uint32_t*>(words.data()), static_cast<const std::uint8_t*>(key.data()),
           static_cast<const std::uint8_t*>(target.data()), &out.hit_flag,
           reinterpret_cast<std::uint32_t*>(&out.record), tiles, u32(shape.h), u32(shape.w), u32(shape.tiles_n()),
           mode);
    return out;
  }
};

Attempt make_attempt(const Shape& shape, std::uint64_t seed) {
  Attempt a{shape, std::vector<std::uint32_t>(16 * shape.tile_count()), {}};
  // One draw covers the fingerprint words and then 32 key bytes, so the key also depends on the
  // seed.
  const auto bytes = pseudo_random_bytes(a.words.size() * 4 + 32, seed);
  std::memcpy(a.words.data(), bytes.data(), a.words.size() * 4);
  std::memcpy(a.key.data(), bytes.data() + a.words.size() * 4, 32);
  return a;
}

const Shape kContiguous{.m = 240, .n = 320, .k = 32, .rank = 32, .h = 16, .w = 16};  // 300 tiles: three blocks

// The tile with the smallest digest (as a little-endian number).
std::uint64_t smallest_digest_tile(const Attempt& a) {
  std::uint64_t best = 0;
  for (std::uint64_t t = 1; t < a.shape.tile_count(); ++t) {
    // Moves best to t whenever the comparison ranks t's digest lower, so after the scan best names
    // the smallest digest seen.
    if (!reference::is_hit(a.digest(best), a.digest(t))) best = t;
  }
  return best;
}

Key minus_one(Key v) {
  // Subtracts one from a little-endian number: each zero byte becomes 0xFF and the borrow moves
  // on, so {0, 0, 5, ...} becomes {0xFF, 0xFF, 4, ...}.
  for (auto& byte : v) {
    if (byte-- != 0) break;
  }
  return v;
}

TEST(JackpotKernel, EveryTileMeetsAnAllOnesTargetButOneRecordIsWritten) {
  const Attempt a = make_attempt(kContiguous, 1);
  Key target{};
  target.fill(0xFF);
  const Outcome out = a.run(target);
  EXPECT_EQ(out.hit_flag, 1);
  // Which tile is reported is not fixed; the record only has to match the reference record for the
  // tile it names.
  ASSERT_LT(out.record.tile_index, a.shape.tile_count());
  EXPECT_EQ(out.record, reference::hit_record(a.shape, out.record.tile_index));
}

TEST(JackpotKernel, AllZeroTargetIsMissed) {
  const Attempt a = make_attempt(kContiguous, 2);
  const Outcome out = a.run(Key{});
  EXPECT_EQ(out.hit_flag, 0);
  // With no hit the record keeps its sentinels, so nothing is written on a miss.
  EXPECT_EQ(out.record, (reference::HitRecord{0xDEAD, 0xDEAD, 0xDEAD, 0xDEAD}));
}

TEST(JackpotKernel, DigestEqualToTheTargetHitsAndOneAboveMisses) {
  const Attempt a = make_attempt(kContiguous, 3);
  const std::uint64_t best = smallest_digest_tile(a);
  const Outcome hit = a.run(a.digest(best));
  EXPECT_EQ(hit.hit_flag, 1);
  EXPECT_EQ(hit.record, reference::hit_record(a.shape, best));
  // One below the smallest digest lies under every tile's digest, so no tile hits.
  EXPECT_EQ(a.run(minus_one(a.digest(best))).hit_flag, 0);
}

TEST(JackpotKernel, FragmentTilingReportsTheFragmentOrigin) {
  // 16 x 256: tiles_n 4, tiles_m 8. Tile 9 is tile row 2, column 1: first row 2, first column 2.
  const Shape shape{.m = 16, .n = 256, .k = 32, .rank = 32, .h = 2, .w = 64, .tiling = reference::Tiling::Fragment};
  Attempt a = make_attempt(shape, 4);
  const std::uint64_t best = smallest_digest_tile(a);
  // Swapping the smallest fingerprint into tile 9 makes tile 9 the only tile whose digest meets a
  // target equal to its own digest.
  std::swap_ranges(a.words.begin() + 16 * best, a.words.begin() + 16 * best + 16, a.words.begin() + 16 * 9);
  const Outcome out = a.run(a.digest(9));
  EXPECT_EQ(out.hit_flag, 1);
  EXPECT_EQ(out.record, (reference::HitRecord{9, 2, 2, 0}));
}

}  // namespace
}  // namespace zk_pow::kernels_test
