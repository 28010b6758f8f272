/*
 * Converts 256-bit integers to and from 32-byte little- and big-endian arrays, and to lowercase
 * hex without leading zeros.
 */
#include "zk_pow/api/u256.hpp"

#include <algorithm>

namespace zk_pow::api {

U256 u256_from_le_bytes(std::span<const std::uint8_t, 32> bytes) {
  U256 v = 0;
  // Reads from byte 31 down, so byte 31 ends up most significant.
  for (std::size_t i = bytes.size(); i-- > 0;) v = (v << 8) | bytes[i];
  return v;
}

U256 u256_from_be_bytes(std::span<const std::uint8_t, 32> bytes) {
  U256 v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

Bytes32 u256_to_le_bytes(const U256& value) {
  Bytes32 out{};
  U256 v = value;
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
  return out;
}

Bytes32 u256_to_be_bytes(const U256& value) {
  Bytes32 out = u256_to_le_bytes(value);
  std::reverse(out.begin(), out.end());
  return out;
}

std::string u256_to_hex(const U256& value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Zero is handled here because the loop would emit no digit; other values are built lowest digit
  // first, then reversed.
  if (value == 0) return "0";
  std::string out;
  for (U256 v = value; v != 0; v >>= 4) out.push_back(kDigits[static_cast<unsigned>(v & 0xf)]);
  return {out.rbegin(), out.rend()};
}

}  // namespace zk_pow::api
