/*
 * Checks the byte layout that serialize writes: little-endian u64 dimensions and counts, each leaf
 * as its 1024-byte chunk behind an 8-byte length, and the official format's trailing moe tag and
 * body. Every serialization goes through serialized(), which also requires serialized_size to
 * predict the length. The last test reads each proof back with deserialize.
 */
#include "plain_proof_fixtures.hpp"

#include <gtest/gtest.h>

namespace zk_pow::ffi {
namespace {

using namespace testing;

// Reads a little-endian u64, from byte at + 7 down to byte at.
std::uint64_t u64_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 8; i-- > 0;) v = v << 8 | b.at(at + i);
  return v;
}

// Fails the calling test if serialize refuses p or the length differs from serialized_size.
std::vector<std::uint8_t> serialized(const PlainProof& p, ProofWireFormat f) {
  auto bytes = serialize(p, f);
  EXPECT_TRUE(bytes.ok()) << bytes.error().message();
  EXPECT_EQ(bytes->size(), serialized_size(p, f));
  return *bytes;
}

TEST(PlainProofLayout, EmptyListsGive177And176Bytes) {
  const PlainProof p = empty_proof();
  auto official = serialized(p, ProofWireFormat::Official);
  auto legacy = serialized(p, ProofWireFormat::LegacyDense);
  ASSERT_EQ(official.size(), 177u);
  ASSERT_EQ(legacy.size(), 176u);
  // Official is legacy plus one trailing tag byte, 0 when moe is absent.
  EXPECT_EQ(std::vector<std::uint8_t>(official.begin(), official.end() - 1), legacy);
  EXPECT_EQ(official.back(), 0);

  EXPECT_EQ(u64_at(official, 0), 2560u);
  EXPECT_EQ(u64_at(official, 8), 131072u);
  EXPECT_EQ(u64_at(official, 16), 16384u);
  EXPECT_EQ(u64_at(official, 24), 1024u);
}

TEST(PlainProofLayout, EachOpenedLeafAddsItsChunkLengthAndIndex) {
  PlainProof p = empty_proof();
  const std::size_t base = serialized_size(p, ProofWireFormat::Official);
  p.a.merkle.leaves = {chunk_of(1)};
  p.a.merkle.leaf_indices = {9};
  auto bytes = serialized(p, ProofWireFormat::Official);
  // One leaf adds an 8-byte length, the 1024-byte chunk and an 8-byte index: 1040 bytes.
  ASSERT_EQ(bytes.size(), base + 1040);

  // a.merkle: leaves count, then the chunk behind its own length, then the indices.
  EXPECT_EQ(u64_at(bytes, 32), 1u);
  EXPECT_EQ(u64_at(bytes, 40), 1024u);
  const auto chunk = chunk_of(1);
  EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), bytes.begin() + 48));
  // The leaf_indices count and its single index follow the chunk, at 1072 and 1080.
  EXPECT_EQ(u64_at(bytes, 48 + 1024), 1u);
  EXPECT_EQ(u64_at(bytes, 56 + 1024), 9u);
}

TEST(PlainProofLayout, SizeRuleMatchesTheWrittenBytes) {
  PlainProof p = full_proof();
  // Per MerkleProof: 8 + 1032·L + 8 + 8·L + 8 + 32 + 8 + 32·S; per matrix 8 + 8·R more.
  const std::size_t a = 8 + 1032 * 2 + 8 + 8 * 2 + 8 + 32 + 8 + 32 * 3 + 8 + 8 * 3;
  // bt has one leaf, one index, one sibling and one row index; a is 2272 bytes and bt 1152, so
  // legacy totals 3456.
  const std::size_t bt = 8 + 1032 * 1 + 8 + 8 * 1 + 8 + 32 + 8 + 32 * 1 + 8 + 8 * 1;
  EXPECT_EQ(serialized(p, ProofWireFormat::LegacyDense).size(), 32 + a + bt);
  EXPECT_EQ(serialized(p, ProofWireFormat::Official).size(), 32 + a + bt + 1);

  p.moe = moe_params();
  const std::size_t opening = 8 + 1032 + 8 + 8 + 8 + 32 + 8 + 32 * 2;
  // value_a and value_b take 8 bytes each and value_c 2, then u32_items and u64_items each follow
  // a count, then the opening; 1218 bytes here.
  const std::size_t moe = 8 + 8 + 2 + 8 + 4 * 2 + 8 + 8 * 1 + opening;
  auto bytes = serialized(p, ProofWireFormat::Official);
  EXPECT_EQ(bytes.size(), 32 + a + bt + 1 + moe);
  // The tag byte right after bt is 1 when moe is present.
  EXPECT_EQ(bytes.at(32 + a + bt), 1);
}

TEST(PlainProofLayout, LegacyLayoutRefusesMoE) {
  PlainProof p = empty_proof();
  p.moe = moe_params();
  auto bytes = serialize(p, ProofWireFormat::LegacyDense);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().message(), "legacy dense proof wire format cannot encode MoE proofs");
}

TEST(PlainProofLayout, RoundTripsThroughTheReader) {
  PlainProof with_moe = full_proof();
  with_moe.moe = moe_params();
  // Legacy with moe is left out because serialize refuses it.
  const std::pair<PlainProof, ProofWireFormat> cases[] = {
      {empty_proof(), ProofWireFormat::Official},
      {empty_proof(), ProofWireFormat::LegacyDense},
      {full_proof(), ProofWireFormat::Official},
      {full_proof(), ProofWireFormat::LegacyDense},
      {with_moe, ProofWireFormat::Official},
  };
  for (const auto& [proof, format] : cases) {
    auto bytes = serialized(proof, format);
    auto back = deserialize(bytes, format);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, proof);
  }
}

}  // namespace
}  // namespace zk_pow::ffi
