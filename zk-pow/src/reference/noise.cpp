/*
 * Derives the additive noise for rows of A and B^T from keyed BLAKE3 digests. For each matrix,
 * every column c gets a fixed pair of indices (pa, pb) below rank, and every row gets a rank-long
 * vector of small values. The noise in column c of a row is the difference of that row's vector at
 * pa and at pb. Both tables hash 64-byte noise_message blocks under the same key and tag, and
 * noisy_row adds their result to the raw bytes.
 */
#include "zk_pow/reference/noise.hpp"

#include "require.hpp"

#include <quarn_blake3/hasher.hpp>

#include <bit>

namespace zk_pow::reference {
namespace {

void store_le32(std::uint8_t* out, std::uint32_t value) {
  for (int b = 0; b < 4; ++b) out[b] = static_cast<std::uint8_t>(value >> (8 * b));
}

std::uint32_t load_le32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

void require_rank(std::uint64_t rank) {
  require(std::has_single_bit(rank) && rank >= 32 && rank <= 65536, "noise rank must be a power of two in 32..65536");
}

}  // namespace

std::array<std::uint8_t, 64> noise_message(std::uint32_t word0, std::uint32_t word1, NoiseTag tag) {
  // Two little-endian words fill bytes 0..7 and the eight tag letters, without a terminator, fill
  // bytes 32..39; every other byte stays zero.
  std::array<std::uint8_t, 64> message{};
  store_le32(&message[0], word0);
  store_le32(&message[4], word1);
  const char* text = tag == NoiseTag::A ? "A_tensor" : "B_tensor";
  for (int b = 0; b < 8; ++b) message[32 + b] = static_cast<std::uint8_t>(text[b]);
  return message;
}

Key noise_hash(const Key& key, std::uint32_t word0, std::uint32_t word1, NoiseTag tag) {
  return quarn_blake3::blake3_digest(noise_message(word0, word1, tag), key);
}

// One digest serves eight columns: columns 0..7 use word1 1, and columns 8..15 use word1 2.
NoiseWords pair_words(std::uint64_t column) { return {0, static_cast<std::uint32_t>(column / 8 + 1)}; }

NoiseWords left_words(std::uint64_t row, std::uint64_t group, std::uint64_t rank) {
  // Because rank is a multiple of 32, this equals row * rank / 32 + group + 1, a counter over
  // every row's groups that starts at 1; with rank 64, row 1 group 0 gives 3.
  return {static_cast<std::uint32_t>((row * rank + 32 * group) / 32 + 1), 0};
}

NoisePair pair_from_word(std::uint32_t x, std::uint64_t rank) {
  require_rank(rank);
  // pa is x's low log2(rank) bits.
  const auto pa = static_cast<std::uint16_t>(x & (rank - 1));
  // (x * (rank - 1)) >> 32 lies in 0 ... rank - 2, so the XOR mask is nonzero and below rank.
  const std::uint64_t mask = ((static_cast<std::uint64_t>(x) * (rank - 1)) >> 32) + 1;
  // pb = pa XOR mask always differs from pa; with rank 32 and x = 0x80000000, pa is 0, mask is 15
  // + 1 = 16, and pb is 16.
  return {pa, static_cast<std::uint16_t>(mask ^ pa)};
}

NoisePairs noise_pairs(const Key& key, std::uint64_t k, std::uint64_t rank, NoiseTag tag) {
  NoisePairs pairs;
  pairs.pa.resize(k);
  pairs.pb.resize(k);
  Key digest{};
  for (std::uint64_t c = 0; c < k; ++c) {
    // A fresh digest is taken every eight columns, and column c reads its 32-bit word from bytes 4
    // * (c % 8) onward.
    if (c % 8 == 0) {
      const NoiseWords words = pair_words(c);
      digest = noise_hash(key, words.word0, words.word1, tag);
    }
    const NoisePair pair = pair_from_word(load_le32(&digest[4 * (c % 8)]), rank);
    pairs.pa[c] = pair.pa;
    pairs.pb[c] = pair.pb;
  }
  return pairs;
}

std::vector<std::int8_t> noise_left_row(const Key& key, std::uint64_t row, std::uint64_t rank, NoiseTag tag) {
  require_rank(rank);
  std::vector<std::int8_t> left(rank);
  // rank / 32 digests each give 32 entries, taken as a byte's low six bits minus 32, so every
  // entry lies in -32..31.
  for (std::uint64_t g = 0; g < rank / 32; ++g) {
    const NoiseWords words = left_words(row, g, rank);
    const Key d = noise_hash(key, words.word0, words.word1, tag);
    for (std::uint64_t b = 0; b < 32; ++b) left[32 * g + b] = static_cast<std::int8_t>((d[b] & 63) - 32);
  }
  return left;
}

std::vector<std::int8_t> noisy_row(std::span<const std::int8_t> raw, std::uint64_t row, const Key& key,
                                   std::uint64_t rank, const NoisePairs& pairs, NoiseTag tag) {
  // Both tables must have been built for the row's length k.
  require(raw.size() == pairs.pa.size() && raw.size() == pairs.pb.size(), "row length differs from the pair tables");
  const std::vector<std::int8_t> left = noise_left_row(key, row, rank, tag);
  std::vector<std::int8_t> out(raw.size());
  for (std::size_t c = 0; c < raw.size(); ++c) {
    // As a difference of two entries in -32..31, the noise lies in -63..63 before the byte wraps;
    // e.g. raw 100 plus noise 40 stores -116.
    const int noise = left[pairs.pa[c]] - left[pairs.pb[c]];
    out[c] = static_cast<std::int8_t>(static_cast<std::uint8_t>(raw[c] + noise));  // wraps modulo 256
  }
  return out;
}

std::vector<std::int8_t> noisy_a(std::span<const std::int8_t> a, const Shape& shape, const Key& attempt_key) {
  require(a.size() == shape.m * shape.k, "A must hold m*k bytes");
  const NoisePairs pairs = noise_pairs(attempt_key, shape.k, shape.rank, NoiseTag::A);
  std::vector<std::int8_t> out;
  out.reserve(a.size());
  for (std::uint64_t i = 0; i < shape.m; ++i) {
    // Row i's noise uses i itself as the row index, under the attempt key.
    const auto row = noisy_row(a.subspan(i * shape.k, shape.k), i, attempt_key, shape.rank, pairs, NoiseTag::A);
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// B^T is all zero bytes, so each noisy row is pure noise keyed by b_seed.
std::vector<std::int8_t> noisy_bt(const Shape& shape, const Key& b_seed) {
  const NoisePairs pairs = noise_pairs(b_seed, shape.k, shape.rank, NoiseTag::B);
  const std::vector<std::int8_t> zero_row(shape.k, 0);
  std::vector<std::int8_t> out;
  out.reserve(shape.n * shape.k);
  for (std::uint64_t j = 0; j < shape.n; ++j) {
    const auto row = noisy_row(zero_row, j, b_seed, shape.rank, pairs, NoiseTag::B);
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

}  // namespace zk_pow::reference
