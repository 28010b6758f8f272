/*
 * Feeds malformed byte strings to deserialize and checks that each is refused with an exact
 * message naming the field, its offset and the bytes left. Inputs come from serializing the
 * fixtures and then truncating, appending or patching a little-endian u64 at a known offset.
 * Offsets follow the layout of four 8-byte dimensions, then per matrix the Merkle opening and row
 * indices, then in the official format a one-byte moe tag.
 */
#include "plain_proof_fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace zk_pow::ffi {
namespace {

using namespace testing;

// Used only on fixtures that serialize succeeds on.
std::vector<std::uint8_t> bytes_of(const PlainProof& p, ProofWireFormat f) { return serialize(p, f).value(); }

// Overwrites eight bytes starting at at with v in little-endian order; at() throws if the range
// passes the end.
void put_u64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

// input is a callable, so each case builds its own bytes; error is the exact expected message.
struct Case {
  const char* name;
  std::function<std::vector<std::uint8_t>()> input;
  ProofWireFormat format;
  std::string error;
};

TEST(PlainProofReader, RefusesMalformedInput) {
  constexpr auto kOfficial = ProofWireFormat::Official;
  constexpr auto kLegacy = ProofWireFormat::LegacyDense;
  // Offsets in the empty proof: a.merkle.leaves count at 32, leaf_indices count at 40, leaf_count
  // at 48, root at 56, siblings count at 88, a.row_indices count at 96, bt from 104, moe tag at
  // 176.
  const Case cases[] = {
      {"empty input", [] { return std::vector<std::uint8_t>{}; }, kOfficial,
       "proof truncated: m needs 8 bytes at offset 0, only 0 remain"},
      {"official without its moe tag", [] { return bytes_of(empty_proof(), kLegacy); }, kOfficial,
       "proof truncated: moe tag needs 1 bytes at offset 176, only 0 remain"},
      {"official read as legacy", [] { return bytes_of(empty_proof(), kOfficial); }, kLegacy,
       "1 trailing bytes after the proof at offset 176"},
      {"trailing byte",
       [] {
         auto b = bytes_of(empty_proof(), kOfficial);
         b.push_back(0);
         return b;
       },
       kOfficial, "1 trailing bytes after the proof at offset 177"},
      {"cut inside a root",
       [] {
         // The root spans offsets 56 to 88, so a 70-byte input leaves only 14 of its 32 bytes.
         auto b = bytes_of(empty_proof(), kOfficial);
         b.resize(70);
         return b;
       },
       kOfficial, "proof truncated: a.merkle.root needs 32 bytes at offset 56, only 14 remain"},
      {"cut inside the chunks",
       [] {
         // Each leaf is an 8-byte length plus 1024 bytes; after the count at 32, only 60 of the
         // 100 bytes remain, fewer than 2 · 1032.
         auto b = bytes_of(full_proof(), kOfficial);
         b.resize(100);
         return b;
       },
       kOfficial, "a.merkle.leaves count 2 at offset 32 exceeds what the remaining 60 bytes can hold"},
      {"leaf length prefix 1023",
       [] {
         auto b = bytes_of(full_proof(), kOfficial);
         put_u64(b, 40, 1023);
         return b;
       },
       kOfficial, "a.merkle.leaves[0] at offset 40 has length prefix 1023, expected 1024"},
      {"second leaf length prefix 0",
       [] {
         auto b = bytes_of(full_proof(), kLegacy);
         put_u64(b, 40 + 1032, 0);
         return b;
       },
       kLegacy, "a.merkle.leaves[1] at offset 1072 has length prefix 0, expected 1024"},
      {"leaf count larger than the input",
       [] {
         // Remaining bytes are counted after the count itself, 177 - 40 = 137, below the 1032
         // bytes one leaf needs.
         auto b = bytes_of(empty_proof(), kOfficial);
         put_u64(b, 32, 1);
         return b;
       },
       kOfficial, "a.merkle.leaves count 1 at offset 32 exceeds what the remaining 137 bytes can hold"},
      {"leaf count near 2^64",
       [] {
         auto b = bytes_of(empty_proof(), kOfficial);
         // The message matches a count of 1, so the bound check must hold without the byte total
         // overflowing.
         put_u64(b, 32, ~std::uint64_t{0});
         return b;
       },
       kOfficial,
       "a.merkle.leaves count 18446744073709551615 at offset 32 exceeds what the remaining 137 bytes can hold"},
      {"sibling count one too many",
       [] {
         auto b = bytes_of(empty_proof(), kLegacy);
         put_u64(b, 32 + 8 + 8 + 8 + 32, 3);  // a.merkle.siblings: 96 bytes claimed, 80 left
         return b;
       },
       kLegacy, "a.merkle.siblings count 3 at offset 88 exceeds what the remaining 80 bytes can hold"},
      {"row index count beyond 2^61",
       [] {
         // Bytes left after this count: 177 - 104 = 73.
         auto b = bytes_of(empty_proof(), kOfficial);
         put_u64(b, 96, std::uint64_t{1} << 61);  // 8·count wraps 64 bits
         return b;
       },
       kOfficial, "a.row_indices count 2305843009213693952 at offset 96 exceeds what the remaining 73 bytes can hold"},
      {"moe tag 2",
       [] {
         auto b = bytes_of(empty_proof(), kOfficial);
         b.back() = 2;
         return b;
       },
       kOfficial, "moe tag at offset 176 is 2, expected 0 or 1"},
      {"moe present but missing",
       [] {
         auto b = bytes_of(empty_proof(), kOfficial);
         b.back() = 1;
         return b;
       },
       kOfficial, "proof truncated: moe.value_a needs 8 bytes at offset 177, only 0 remain"},
      {"moe item count lies",
       [] {
         PlainProof p = empty_proof();
         p.moe = MoEProofParams{};
         auto b = bytes_of(p, kOfficial);
         // moe starts at 177 with value_a, value_b and the 2-byte value_c, so the u32_items count
         // sits at 177 + 18; a default moe leaves 72 bytes after it.
         put_u64(b, 177 + 18, 100);  // u32_items: 400 bytes claimed
         return b;
       },
       kOfficial, "moe.u32_items count 100 at offset 195 exceeds what the remaining 72 bytes can hold"},
  };
  for (const Case& c : cases) {
    auto proof = deserialize(c.input(), c.format);
    ASSERT_FALSE(proof.ok()) << c.name;
    EXPECT_EQ(proof.error().message(), c.error) << c.name;
  }
}

// Every shorter length must fail, so no trailing field can be dropped; the full bytes must still
// parse.
TEST(PlainProofReader, EveryProperPrefixIsRefused) {
  PlainProof p = full_proof();
  p.moe = moe_params();
  for (auto format : {ProofWireFormat::Official, ProofWireFormat::LegacyDense}) {
    // Legacy cannot encode moe, so moe is dropped before the legacy pass; the official pass runs
    // first, with moe.
    if (format == ProofWireFormat::LegacyDense) p.moe.reset();
    const auto bytes = bytes_of(p, format);
    for (std::size_t len = 0; len < bytes.size(); ++len) {
      auto proof = deserialize(std::span(bytes).first(len), format);
      ASSERT_FALSE(proof.ok()) << "prefix of " << len << " bytes";
    }
    ASSERT_TRUE(deserialize(bytes, format).ok());
  }
}

}  // namespace
}  // namespace zk_pow::ffi
