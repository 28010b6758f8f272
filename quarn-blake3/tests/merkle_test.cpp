/*
 * Checks the keyed BLAKE3 Merkle layer built over 1024-byte chunks: zero-padding data to a chunk
 * boundary, mapping fixed-length rows to the chunks they overlap, the width and content of each
 * tree level, and multi-leaf openings. Each test builds a tree with MerkleTree::create from
 * deterministic bytes and a key. It then compares the tree's levels, root or get_multileaf_proof
 * output against expectations written out by hand, including the exact messages for openings the
 * tree refuses.
 */
#include "quarn_blake3/merkle.hpp"

#include "test_data.hpp"

#include <gtest/gtest.h>

namespace quarn_blake3::merkle {
namespace {

using testing::make_bytes;
using testing::make_key;

// Both ends are included, so range(48, 63) yields 16 values; first greater than last yields an
// empty vector.
std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = first; i <= last; ++i) out.push_back(i);
  return out;
}

// Each pair is (input length, padded length): the length rounds up to a multiple of 1024, 0 stays
// 0, and 5000 becomes 5 * 1024 = 5120.
TEST(PadToChunkBoundary, ZeroExtendsToTheNextMultiple) {
  for (const auto& [len, padded] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 0}, {1, 1024}, {1023, 1024}, {1024, 1024}, {1025, 2048}, {5000, 5120}}) {
    const auto data = make_bytes(len);
    const auto out = pad_to_chunk_boundary(data);
    ASSERT_EQ(out.size(), padded) << len;
    // The original bytes must survive as a prefix, and everything after them must be zero.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + len, out.end(), [](std::uint8_t b) { return b == 0; }));
  }
}

// Row r of length L covers bytes [r*L, (r+1)*L), and a byte b lies in chunk b / 1024. Row 3 of
// 16384 bytes spans bytes 49152..65535, which is chunks 48..63. Row 1 of 1000 bytes spans
// 1000..1999, which is chunks 0 and 1. Results come back sorted with duplicates removed, as the
// {0, 1, 1, 0} and {5, 1, 5} cases show. A zero row length or no rows gives no chunks.
TEST(ComputeLeafIndicesFromRows, MapsRowsToTheChunksTheyTouch) {
  struct Case {
    std::vector<std::uint64_t> rows;
    std::uint64_t row_len;
    std::vector<std::uint64_t> chunks;
  };
  const std::vector<Case> cases = {
      {{3}, 16384, range(48, 63)},
      {{4, 3}, 16384, range(48, 79)},
      {{1}, 1000, {0, 1}},
      {{0}, 1000, {0}},
      {{0, 1, 1, 0}, 1000, {0, 1}},
      {{5, 1, 5}, 1024, {1, 5}},
      {{2}, 512, {1}},
      {{7}, 0, {}},
      {{}, 1024, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_leaf_indices_from_rows(c.rows, c.row_len), c.chunks)
        << "rows " << ::testing::PrintToString(c.rows) << " of " << c.row_len << " bytes";
  }
}

// Each level is ceil(previous / 2) wide, because an unpaired last node still gets a parent. For
// example 5 -> 3 -> 2 -> 1 and 130 -> 65 -> 33 -> ... -> 1. Empty data gives a single level with
// no entries.
TEST(MerkleTree, LevelsFollowThePairingRule) {
  const Key key = make_key(2);
  const auto hasher = Blake3Hasher::with_key(key);
  struct Case {
    std::size_t len;
    std::vector<std::size_t> widths;
  };
  for (const auto& c : std::vector<Case>{{0, {0}}, {100, {1}}, {1024, {1}}, {1025, {2, 1}}, {5 * 1024, {5, 3, 2, 1}},
                                         {7 * 1024, {7, 4, 2, 1}}, {130 * 1024, {130, 65, 33, 17, 9, 5, 3, 2, 1}}}) {
    const auto data = make_bytes(c.len, 3);
    const auto tree = MerkleTree::create(data, key);
    std::vector<std::size_t> widths;
    for (const auto& level : tree.levels()) widths.push_back(level.size());
    EXPECT_EQ(widths, c.widths) << c.len << " bytes";
    EXPECT_EQ(tree.data(), data);
    // Every level from the first parent level up to, but not including, the top must equal
    // combine_layer of the level below it. The root is checked separately in the next test.
    for (std::size_t j = 1; j + 1 < tree.levels().size(); ++j) {
      EXPECT_EQ(tree.levels()[j], hasher.combine_layer(tree.levels()[j - 1])) << "level " << j;
    }
  }
}

// With one chunk there is no pairing, so the root is the keyed digest of the data itself, and of
// the unpadded 700 bytes here.
TEST(MerkleTree, SingleChunkRootIsTheKeyedHash) {
  const Key key = make_key(5);
  const auto data = make_bytes(700);
  const auto tree = MerkleTree::create(data, key);
  EXPECT_EQ(tree.root(), blake3_digest(data, key));

  const auto padded = pad_to_chunk_boundary(data);
  // Opening the only leaf of the padded tree needs no siblings, and the opened leaf is the whole
  // padded chunk.
  const auto proof = MerkleTree::create(padded, key).get_multileaf_proof(std::vector<std::uint64_t>{0});
  ASSERT_TRUE(proof.ok()) << proof.error().joined();
  EXPECT_TRUE(proof->siblings.empty());
  EXPECT_EQ(proof->leaf_count, 1u);
  EXPECT_EQ(proof->root, blake3_digest(padded, key));
  EXPECT_TRUE(std::equal(padded.begin(), padded.end(), proof->leaves[0].begin()));
}

// Siblings are listed level by level and left to right within a level, and only for nodes the
// verifier cannot derive. With 8 leaves and {1, 5}, leaves 0 and 4 are needed at level 0, then
// nodes 1 and 3 at level 1, and level 2 needs nothing. With 5 leaves and {4}, leaf 4 is unpaired
// and rises without a sibling until level 2, where node 0 is needed.
TEST(MerkleTree, OpeningsAppendSiblingsLevelByLevel) {
  const Key key = make_key(8);
  struct Case {
    std::size_t leaves;
    std::vector<std::uint64_t> indices;
    std::vector<std::uint64_t> expected_indices;
    std::vector<std::pair<std::size_t, std::size_t>> siblings;  // (level, position)
  };
  const std::vector<Case> cases = {
      {4, {1, 2}, {1, 2}, {{0, 0}, {0, 3}}},
      {5, {4}, {4}, {{2, 0}}},
      {8, {5, 1, 5}, {1, 5}, {{0, 0}, {0, 4}, {1, 1}, {1, 3}}},
      {2, {0}, {0}, {{0, 1}}},
      {3, {2, 0, 1}, {0, 1, 2}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.indices) + " of " + std::to_string(c.leaves));
    // The seed is set to the leaf count, so each case hashes different bytes.
    const auto data = make_bytes(c.leaves * kChunkLen, c.leaves);
    const auto tree = MerkleTree::create(data, key);
    const auto proof = tree.get_multileaf_proof(c.indices);
    ASSERT_TRUE(proof.ok()) << proof.error().joined();
    // Requested indices come back sorted and de-duplicated, for example {5, 1, 5} becomes {1, 5}.
    EXPECT_EQ(proof->leaf_indices, c.expected_indices);
    EXPECT_EQ(proof->leaf_count, c.leaves);
    EXPECT_EQ(proof->root, tree.root());
    std::vector<Hash> expected;
    for (const auto& [level, pos] : c.siblings) expected.push_back(tree.levels()[level][pos]);
    EXPECT_EQ(proof->siblings, expected);
    ASSERT_EQ(proof->leaves.size(), c.expected_indices.size());
    for (std::size_t i = 0; i < proof->leaves.size(); ++i) {
      EXPECT_TRUE(std::equal(proof->leaves[i].begin(), proof->leaves[i].end(),
                             data.begin() + static_cast<std::ptrdiff_t>(c.expected_indices[i] * kChunkLen)));
    }
  }
}

// Three cases need separate trees: 3 full chunks, 2058 = 2 * 1024 + 10 bytes (so chunk 2 is
// partial), and no data at all.
TEST(MerkleTree, RefusesOpeningsThatCannotHold) {
  const Key key = make_key(1);
  const auto tree = MerkleTree::create(make_bytes(3 * kChunkLen), key);
  const auto unpadded = MerkleTree::create(make_bytes(2 * kChunkLen + 10), key);
  const auto empty = MerkleTree::create({}, key);
  struct Case {
    const MerkleTree* tree;
    std::vector<std::uint64_t> indices;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {&tree, {}, "leaf_indices must be non-empty"},
           {&tree, {0, 3}, "leaf index out of bounds"},
           {&empty, {0}, "leaf index out of bounds"},
           {&unpadded, {1, 2}, "cannot open partial chunk 2: the tree's data (2058 bytes) is not padded to 1024 bytes"},
       }) {
    const auto proof = c.tree->get_multileaf_proof(c.indices);
    ASSERT_FALSE(proof.ok()) << ::testing::PrintToString(c.indices);
    EXPECT_EQ(proof.error().message(), c.error);
  }
  // The unpadded tree can still open its two full chunks; only the partial last chunk is refused.
  EXPECT_TRUE(unpadded.get_multileaf_proof(std::vector<std::uint64_t>{0, 1}).ok());
}

}  // namespace
}  // namespace quarn_blake3::merkle
