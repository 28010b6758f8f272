/*
 * Exercises verify_multileaf_proof on openings produced by MerkleTree::get_multileaf_proof over
 * trees of 1 to 130 chunks. Honest openings must verify. Each altered opening must fail with the
 * exact message given, so faults in leaf_count, index order and leaf or sibling counts are
 * reported by name rather than as a root mismatch. Further tests show that a caller-supplied
 * expected leaf count, and the key, both bind a proof.
 */
#include "quarn_blake3/merkle.hpp"

#include "test_data.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quarn_blake3::merkle {
namespace {

using testing::make_bytes;
using testing::make_key;

// The data is leaves * kChunkLen bytes seeded by the leaf count. Any failure to open throws, so a
// bad case surfaces as an exception rather than as a verifier result.
MerkleProof open(std::size_t leaves, const std::vector<std::uint64_t>& indices, const Key& key) {
  const auto tree = MerkleTree::create(make_bytes(leaves * kChunkLen, leaves), key);
  auto proof = tree.get_multileaf_proof(indices);
  if (!proof.ok()) throw std::runtime_error(proof.error().joined());
  return std::move(proof).value();
}

// The cases cover lone last nodes (5 leaves with leaf 4, 65 leaves with leaf 64) and an opening of
// all 130 leaves, which needs no siblings.
TEST(VerifyMultileafProof, AcceptsHonestOpenings) {
  const Key key = make_key(6);
  const std::vector<std::pair<std::size_t, std::vector<std::uint64_t>>> cases = {
      {1, {0}},       {2, {1}},          {3, {2}},           {4, {1, 2}},          {5, {4}},
      {5, {0, 4}},    {7, {0, 3, 6}},    {64, {63}},         {65, {64}},           {65, {0, 1, 2, 3, 64}},
      {130, {17, 18, 19, 101}},           {130, [] { std::vector<std::uint64_t> all(130); for (std::uint64_t i = 0; i < 130; ++i) all[i] = i; return all; }()},
  };
  for (const auto& [leaves, indices] : cases) {
    const auto result = verify_multileaf_proof(open(leaves, indices, key), key);
    EXPECT_TRUE(result.ok()) << ::testing::PrintToString(indices) << " of " << leaves << ": " << result.error().joined();
  }
}

TEST(VerifyMultileafProof, RejectsAlteredOpenings) {
  const Key key = make_key(6);
  struct Case {
    std::string name;
    std::size_t leaves;
    std::vector<std::uint64_t> indices;
    std::function<void(MerkleProof&)> alter;
    std::string error;
  };
  // Tampering with leaf bytes, a sibling, an index or the root leaves the proof's shape intact, so
  // only the root recomputation can catch it.
  const std::string mismatch = "recomputed root does not match the proof's root";
  // The leaf_count edits change how many siblings the verifier expects. With 8 leaves, opening {6}
  // carries 3 siblings. With 7 leaves, leaf 6 is unpaired at level 0, so only 2 siblings are
  // consumed and 1 is left over. Raising the count to 9, or to UINT64_MAX, adds levels and runs
  // out of siblings.
  const std::vector<Case> cases = {
      {"leaf byte", 5, {1, 4}, [](MerkleProof& p) { p.leaves[1][1000] ^= 1; }, mismatch},
      {"single-chunk leaf byte", 1, {0}, [](MerkleProof& p) { p.leaves[0][0] ^= 0x80; }, mismatch},
      {"sibling", 5, {1, 4}, [](MerkleProof& p) { p.siblings.back()[31] ^= 1; }, mismatch},
      {"index", 8, {2, 5}, [](MerkleProof& p) { p.leaf_indices[0] = 3; }, mismatch},
      {"root", 4, {1, 2}, [](MerkleProof& p) { p.root[0] ^= 1; }, mismatch},
      {"leaf_count grown", 8, {2, 5}, [](MerkleProof& p) { p.leaf_count = 9; }, "proof has too few siblings"},
      {"leaf_count shrunk", 8, {6}, [](MerkleProof& p) { p.leaf_count = 7; }, "proof has 1 unused siblings"},
      {"leaf_count to one", 2, {0}, [](MerkleProof& p) { p.leaf_count = 1; }, "proof has 1 unused siblings"},
      {"leaf_count at the u64 limit", 4, {1, 2}, [](MerkleProof& p) { p.leaf_count = UINT64_MAX; },
       "proof has too few siblings"},
      {"leaf_count 0", 4, {1}, [](MerkleProof& p) { p.leaf_count = 0; }, "proof has leaf_count 0"},
      {"index beyond leaf_count", 4, {1}, [](MerkleProof& p) { p.leaf_indices[0] = 4; },
       "leaf index 4 out of bounds for 4 leaves"},
      {"indices descending", 8, {2, 5}, [](MerkleProof& p) { std::swap(p.leaf_indices[0], p.leaf_indices[1]); },
       "leaf indices are not strictly ascending"},
      {"index repeated", 8, {2, 5}, [](MerkleProof& p) { p.leaf_indices[1] = 2; },
       "leaf indices are not strictly ascending"},
      {"leaf dropped", 8, {2, 5}, [](MerkleProof& p) { p.leaves.pop_back(); }, "proof has 1 leaves but 2 leaf indices"},
      {"no leaves", 8, {2}, [](MerkleProof& p) { p.leaves.clear(); p.leaf_indices.clear(); }, "proof opens no leaves"},
      {"sibling missing", 5, {1, 4}, [](MerkleProof& p) { p.siblings.pop_back(); }, "proof has too few siblings"},
      {"sibling added", 5, {1, 4}, [](MerkleProof& p) { p.siblings.push_back(p.siblings.front()); },
       "proof has 1 unused siblings"},
  };
  for (const auto& c : cases) {
    MerkleProof proof = open(c.leaves, c.indices, key);
    // The proof must verify before it is altered, so each failure can be traced to that case's
    // single change.
    ASSERT_TRUE(verify_multileaf_proof(proof, key).ok()) << c.name;
    c.alter(proof);
    const auto result = verify_multileaf_proof(proof, key);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
  }
}

// Siblings are opaque values: 7 and 8 leaves give the same paths for chunks 2
// and 5, so only the size the verifier expects can tell the trees apart.
TEST(VerifyMultileafProof, ExpectedLeafCountBindsTheTreeSize) {
  const Key key = make_key(6);
  MerkleProof proof = open(8, {2, 5}, key);
  EXPECT_TRUE(verify_multileaf_proof(proof, key, 8).ok());
  // The proof is relabelled as a 7-leaf tree and still verifies on its own, as the comment above
  // explains.
  proof.leaf_count = 7;
  EXPECT_TRUE(verify_multileaf_proof(proof, key).ok());
  // Only when the expected count of 8 is passed does the relabelling show.
  const auto result = verify_multileaf_proof(proof, key, 8);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "proof has leaf_count 7 but the committed data has 8 leaves");
}

// The tree is built with key 1 and checked with key 2; the proof is otherwise untouched.
TEST(VerifyMultileafProof, RejectsAnotherKey) {
  const MerkleProof proof = open(6, {0, 5}, make_key(1));
  EXPECT_FALSE(verify_multileaf_proof(proof, make_key(2)).ok());
}

}  // namespace
}  // namespace quarn_blake3::merkle
