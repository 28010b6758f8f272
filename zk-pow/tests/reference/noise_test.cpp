/*
 * Checks noise derivation. `noise_message` lays two words and a tag into a 64-byte message, and
 * `noise_hash` is its keyed BLAKE3 digest. The pair-table and left-row counters never produce the
 * same message. `pair_from_word` yields two distinct indices below the rank. `noise_pairs` reads
 * one word per column from a hash shared by 8 columns. `noise_left_row` draws one hash per
 * 32-value group.
 */
#include "zk_pow/reference/noise.hpp"

#include "b3sum.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zk_pow::reference {
namespace {

Key sample_key(std::uint8_t seed) {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 31 + i * 13);
  return key;
}

TEST(Noise, HashIsOneKeyedDigestOfTheMessage) {
  const Key key = sample_key(1);
  const auto message = noise_message(0x01020304, 0xA0B0C0D0, NoiseTag::B);
  // Words are stored little-endian: word0 fills bytes 0..3, so byte 0 is 0x04, and word1 fills
  // bytes 4..7, so byte 7 is 0xA0.
  EXPECT_EQ(message[0], 0x04);
  EXPECT_EQ(message[7], 0xA0);
  // "B_tensor" read as message words 8 and 9.
  EXPECT_EQ(message[32] | message[33] << 8 | message[34] << 16 | static_cast<std::uint32_t>(message[35]) << 24,
            0x65745F42u);
  EXPECT_EQ(message[36] | message[37] << 8 | message[38] << 16 | static_cast<std::uint32_t>(message[39]) << 24,
            0x726F736Eu);
  EXPECT_EQ(noise_hash(key, 0x01020304, 0xA0B0C0D0, NoiseTag::B), testing::b3sum(message, key));
  // Only the tag differs between these two calls, so the tag alone must change the digest.
  EXPECT_NE(noise_hash(key, 1, 0, NoiseTag::A), noise_hash(key, 1, 0, NoiseTag::B));
}

TEST(Noise, PairAndLeftStreamsNeverShareAMessage) {
  const std::uint64_t k = 4096, rank = 64, rows = 512;
  std::set<std::array<std::uint8_t, 64>> pair_stream, left_stream;
  // One pair-table message covers 8 columns, so k = 4096 gives 512 messages. The left stream has
  // 512 rows * 2 groups = 1024 messages.
  for (std::uint64_t c = 0; c < k; c += 8) {
    const NoiseWords words = pair_words(c);
    pair_stream.insert(noise_message(words.word0, words.word1, NoiseTag::A));
  }
  for (std::uint64_t i = 0; i < rows; ++i) {
    for (std::uint64_t g = 0; g < rank / 32; ++g) {
      const NoiseWords words = left_words(i, g, rank);
      left_stream.insert(noise_message(words.word0, words.word1, NoiseTag::A));
    }
  }
  EXPECT_EQ(pair_stream.size(), k / 8);
  EXPECT_EQ(left_stream.size(), rows * rank / 32);  // every group of every row has its own counter
  for (const auto& message : pair_stream) EXPECT_EQ(left_stream.count(message), 0u);
}

TEST(Noise, PairFromWordKnownValues) {
  // When the first index is rank - 1, the second index wraps to 0. Otherwise word 1000 gives the
  // adjacent pair 1000, 1001.
  EXPECT_EQ(pair_from_word(0xFFFFFFFF, 1024), (NoisePair{1023, 0}));
  EXPECT_EQ(pair_from_word(1000, 1024), (NoisePair{1000, 1001}));
}

TEST(Noise, PairIndicesAreDistinctAndBelowRank) {
  const std::uint32_t words[] = {0, 1, 2, 31, 32, 1000, 0x7FFFFFFF, 0x80000000, 0xDEADBEEF, 0xFFFFFFFE, 0xFFFFFFFF};
  // Covers every power of two from 32 through 65536, with words at both ends of the 32-bit range.
  for (std::uint64_t rank = 32; rank <= 65536; rank *= 2) {
    for (const std::uint32_t x : words) {
      const NoisePair p = pair_from_word(x, rank);
      EXPECT_NE(p.pa, p.pb) << "rank " << rank << " x " << x;
      EXPECT_LT(p.pa, rank);
      EXPECT_LT(p.pb, rank);
    }
    const NoisePairs table = noise_pairs(sample_key(2), 256, rank, NoiseTag::A);
    for (std::size_t c = 0; c < table.pa.size(); ++c) {
      EXPECT_NE(table.pa[c], table.pb[c]) << "rank " << rank << " column " << c;
      EXPECT_LT(table.pb[c], rank);
    }
  }
}

TEST(Noise, PairTableReadsOneWordPerColumnFromEveryEighthHash) {
  const Key key = sample_key(3);
  const NoisePairs table = noise_pairs(key, 24, 1024, NoiseTag::B);
  // Column 13 is the sixth of columns 8..15. Its word therefore sits at bytes 20..23 of the second
  // hash, read little-endian.
  const Key second = noise_hash(key, 0, 2, NoiseTag::B);  // columns 8 ... 15
  const std::uint32_t x = second[20] | second[21] << 8 | second[22] << 16 | static_cast<std::uint32_t>(second[23]) << 24;
  EXPECT_EQ((NoisePair{table.pa[13], table.pb[13]}), pair_from_word(x, 1024));
}

TEST(Noise, LeftRowComesFromOneHashPerGroup) {
  const Key key = sample_key(4);
  const std::uint64_t rank = 64, row = 3;
  const auto left = noise_left_row(key, row, rank, NoiseTag::A);
  ASSERT_EQ(left.size(), rank);
  // Group g of row i uses counter (i * rank + 32 * g) / 32 + 1, here (192 + 32) / 32 + 1 = 8. Each
  // byte maps to (byte & 63) - 32, a value in -32..31.
  const Key group1 = noise_hash(key, (row * rank + 32) / 32 + 1, 0, NoiseTag::A);
  for (std::size_t b = 0; b < 32; ++b) EXPECT_EQ(left[32 + b], (group1[b] & 63) - 32);
}

}  // namespace
}  // namespace zk_pow::reference
