#pragma once
// Deterministic test inputs and hex formatting shared by the quarn_blake3 tests.

#include "quarn_blake3/hasher.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace quarn_blake3::testing {

// Pseudo-random bytes (xorshift64), the same for the same length and seed.
inline std::vector<std::uint8_t> make_bytes(std::size_t len, std::uint64_t seed = 1) {
  std::vector<std::uint8_t> out(len);
  std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    b = static_cast<std::uint8_t>(s >> 24);
  }
  return out;
}

inline Key make_key(std::uint8_t first) {
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + 7 * i);
  return key;
}

inline std::string to_hex(const Hash& hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : hash) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace quarn_blake3::testing
