/*
 * Checks the BLAKE3 primitives against the b3sum tool and against each other. For lengths at chunk
 * and 64-chunk group boundaries, the plain and keyed digests, the batched leaves compared with
 * per-chunk chaining values, the root reduced by combine_layer and root_cv, and the MerkleTree
 * root must all agree. Further tests fix the root shape for three and five chunks, the odd-node
 * carry of combine_layer, the separation between keyed and plain modes and between parent and root
 * compressions, and the independence of results from the TBB worker count.
 */
#include "quarn_blake3/hasher.hpp"
#include "quarn_blake3/merkle.hpp"

#include "b3sum.hpp"
#include "test_data.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstring>

namespace quarn_blake3 {
namespace {

using testing::b3sum_hex;
using testing::make_bytes;
using testing::make_key;
using testing::to_hex;

// Reduces leaf CVs the way the tree does: parents while three or more, the root compression for the last pair.
Hash tree_root(const Blake3Hasher& hasher, std::vector<Hash> level) {
  while (level.size() >= 3) level = hasher.combine_layer(level);
  // Needs at least two leaves; a single chunk has no parent, and callers guard for that.
  return hasher.root_cv(level[0], level[1]);
}

class AgainstB3sum : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AgainstB3sum, DigestsLeavesAndRootsMatch) {
  const std::size_t len = GetParam();
  const auto data = make_bytes(len, len);
  const Key key = make_key(3);
  const std::string plain = b3sum_hex(data);
  const std::string keyed = b3sum_hex(data, key);

  EXPECT_EQ(to_hex(blake3_digest(data)), plain);
  EXPECT_EQ(to_hex(blake3_digest(data, key)), keyed);
  EXPECT_NE(plain, keyed);

  for (const auto& hasher : {Blake3Hasher(), Blake3Hasher::with_key(key)}) {
    SCOPED_TRACE(hasher.keyed() ? "keyed" : "plain");
    const std::vector<Hash> leaves = hasher.hash_chunks(data);
    // ceil(len / 1024) leaves, and none for empty input.
    ASSERT_EQ(leaves.size(), (len + kChunkLen - 1) / kChunkLen);
    // The batch path agrees with compressing each chunk on its own, partial last chunk included.
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      // The last chunk may be short; for example, with len 1025 chunk 1 holds 1 byte.
      const auto chunk = std::span(data).subspan(i * kChunkLen, std::min(kChunkLen, len - i * kChunkLen));
      ASSERT_EQ(leaves[i], hasher.chunk_cv(chunk, i)) << "chunk " << i;
    }
    // A single chunk's root comes from a chunk compression, not root_cv, so the tree reduction is
    // checked only from two leaves upward.
    if (leaves.size() >= 2) {
      EXPECT_EQ(to_hex(tree_root(hasher, leaves)), hasher.keyed() ? keyed : plain);
    }
  }
  // Empty data has no root, and root() would throw.
  if (len > 0) {
    EXPECT_EQ(to_hex(merkle::MerkleTree::create(data, key).root()), keyed);
  }
}

// The lengths cover empty input, one byte, both sides of one chunk and of one full 64-chunk group,
// and multi-MiB sizes. Among them, 3 MiB + 517 ends in a partial chunk and 4 MiB fills exactly 64
// groups.
INSTANTIATE_TEST_SUITE_P(ChunkAndGroupBoundaries, AgainstB3sum,
                         ::testing::Values(0, 1, 1023, 1024, 1025, 2048, 3 * 1024, 5 * 1024, 64 * 1024 - 1,
                                           64 * 1024, 64 * 1024 + 1, 65 * 1024, 3 * 1024 * 1024 + 517,
                                           4 * 1024 * 1024));

TEST(Blake3Digest, EmptyStringIsTheStandardHash) {
  EXPECT_EQ(to_hex(blake3_digest({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Blake3Hasher, RootShapeOfThreeAndFiveChunks) {
  const Key key = make_key(9);
  const auto hasher = Blake3Hasher::with_key(key);
  for (const std::size_t chunks : {3u, 5u}) {
    const auto data = make_bytes(chunks * kChunkLen, chunks);
    std::vector<Hash> c;
    for (std::size_t i = 0; i < chunks; ++i) c.push_back(hasher.chunk_cv(std::span(data).subspan(i * kChunkLen, kChunkLen), i));
    // Three chunks give P(c0,c1) with c2 carried into the root pair. Five chunks reduce 5 → 3 → 2,
    // with c4 carried twice.
    const Hash expected = chunks == 3 ? hasher.root_cv(hasher.parent_cv(c[0], c[1]), c[2])
                                      : hasher.root_cv(hasher.parent_cv(hasher.parent_cv(c[0], c[1]), hasher.parent_cv(c[2], c[3])), c[4]);
    EXPECT_EQ(expected, blake3_digest(data, key)) << chunks << " chunks";
    EXPECT_EQ(merkle::MerkleTree::create(data, key).root(), expected) << chunks << " chunks";
  }
}

TEST(Blake3Hasher, CombineLayerPairsParentsAndCarriesTheOddNode) {
  // Arbitrary bytes serve as the level, since combine_layer works on any 32-byte values.
  for (const auto& hasher : {Blake3Hasher(), Blake3Hasher::with_key(make_key(1))}) {
    const auto bytes = make_bytes(32 * 1001, 5);
    std::vector<Hash> level(1001);
    std::memcpy(level.data(), bytes.data(), bytes.size());
    const std::vector<Hash> next = hasher.combine_layer(level);
    // 1001 values give 500 parents plus the carried node.
    ASSERT_EQ(next.size(), 501u);
    for (std::size_t i = 0; i < 500; ++i) ASSERT_EQ(next[i], hasher.parent_cv(level[2 * i], level[2 * i + 1])) << i;
    EXPECT_EQ(next[500], level[1000]);
  }
}

TEST(Blake3Hasher, KeyedAndPlainDiffer) {
  const auto data = make_bytes(kChunkLen, 2);
  const Blake3Hasher plain;
  const auto keyed = Blake3Hasher::with_key(make_key(0));
  EXPECT_NE(plain.chunk_cv(data, 0), keyed.chunk_cv(data, 0));
  const Hash a = plain.chunk_cv(data, 0);
  const Hash b = plain.chunk_cv(data, 1);
  EXPECT_NE(plain.parent_cv(a, b), keyed.parent_cv(a, b));
  EXPECT_NE(plain.root_cv(a, b), keyed.root_cv(a, b));
  // The same children give different parent and root values, because only root_cv sets ROOT.
  EXPECT_NE(plain.parent_cv(a, b), plain.root_cv(a, b));
}

TEST(Blake3Hasher, ResultsDoNotDependOnWorkerCount) {
  // 200 full groups plus 777 bytes give 12,801 chunks, so the partial chunk sits alone in group
  // 201.
  const auto data = make_bytes(200 * kChunksPerGroup * kChunkLen + 777, 11);
  const auto hasher = Blake3Hasher::with_key(make_key(4));
  auto run = [&](int workers) {
    std::vector<std::vector<Hash>> levels;
    // Each run's arena caps TBB concurrency at `workers`, and both hash_chunks and combine_layer
    // run inside it.
    tbb::task_arena(workers).execute([&] {
      levels.push_back(hasher.hash_chunks(data));
      while (levels.back().size() > 1) levels.push_back(hasher.combine_layer(levels.back()));
    });
    return levels;
  };
  // The whole level list, reduced to a single value, must be identical for 1 and 2 workers.
  EXPECT_EQ(run(1), run(2));
}

}  // namespace
}  // namespace quarn_blake3
