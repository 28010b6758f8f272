#pragma once
// The low-rank noise: E[i][c] = L[i][pa[c]] - L[i][pb[c]], with the left factor
// L and the pair tables pa, pb drawn from keyed BLAKE3 hashes.

#include "zk_pow/reference/keys.hpp"
#include "zk_pow/reference/shape.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zk_pow::reference {

enum class NoiseTag { A, B };  // "A_tensor" keys the noise of A, "B_tensor" that of B

// The 64-byte message of one noise hash: word0 and word1 little-endian at
// bytes 0 and 4, the eight tag bytes at 32, zero elsewhere.
std::array<std::uint8_t, 64> noise_message(std::uint32_t word0, std::uint32_t word1, NoiseTag tag);

// Keyed BLAKE3 of noise_message(word0, word1, tag).
Key noise_hash(const Key& key, std::uint32_t word0, std::uint32_t word1, NoiseTag tag);

struct NoiseWords {
  std::uint32_t word0 = 0;
  std::uint32_t word1 = 0;
};
// The pair stream hashes (0, c/8 + 1) for column c; the left-factor stream
// hashes ((i*rank + 32g)/32 + 1, 0) for group g of row i. Word0 versus word1
// keeps the two streams apart.
NoiseWords pair_words(std::uint64_t column);
NoiseWords left_words(std::uint64_t row, std::uint64_t group, std::uint64_t rank);

struct NoisePair {
  std::uint16_t pa = 0;
  std::uint16_t pb = 0;
  friend bool operator==(const NoisePair&, const NoisePair&) = default;
};
// The two distinct indices below a power-of-two rank derived from one hash word.
NoisePair pair_from_word(std::uint32_t x, std::uint64_t rank);

struct NoisePairs {
  std::vector<std::uint16_t> pa;  // k entries
  std::vector<std::uint16_t> pb;  // k entries
};
NoisePairs noise_pairs(const Key& key, std::uint64_t k, std::uint64_t rank, NoiseTag tag);

// Row i of the left factor: rank values in -32 ... 31.
std::vector<std::int8_t> noise_left_row(const Key& key, std::uint64_t row, std::uint64_t rank, NoiseTag tag);

// Row i of the noisy matrix: raw[c] + L[i][pa[c]] - L[i][pb[c]], wrapped to a signed byte.
// `raw` has one entry per column of `pairs`.
std::vector<std::int8_t> noisy_row(std::span<const std::int8_t> raw, std::uint64_t row, const Key& key,
                                   std::uint64_t rank, const NoisePairs& pairs, NoiseTag tag);

// A + E_A (m x k, row-major), keyed by attempt_key.
std::vector<std::int8_t> noisy_a(std::span<const std::int8_t> a, const Shape& shape, const Key& attempt_key);

// (B + E_B) transposed (n x k, row-major) for the all-zero B, keyed by b_seed.
std::vector<std::int8_t> noisy_bt(const Shape& shape, const Key& b_seed);

}  // namespace zk_pow::reference
