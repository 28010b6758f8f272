/*
 * Converts a fixed-length wire record to and from its fields: a little-endian 32-bit word, two
 * 32-byte hashes stored byte-reversed, then two more little-endian words. from_bytes and to_bytes
 * use the same offsets (0, 4, 36, 68, 72), so decoding and re-encoding returns the same bytes.
 */
#include "zk_pow/api/incomplete_block_header.hpp"

#include <algorithm>

namespace zk_pow::api {
namespace {

std::uint32_t read_u32_le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void write_u32_le(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

quarn::Result<IncompleteBlockHeader> IncompleteBlockHeader::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kWireLen) return quarn::Error::format("Expected {} bytes, got {}", kWireLen, bytes.size());
  IncompleteBlockHeader h;
  h.lead_word = read_u32_le(&bytes[0]);
  // Each hash is reversed, so wire byte 4 lands in first_hash[31] and wire byte 35 in
  // first_hash[0].
  std::reverse_copy(&bytes[4], &bytes[36], h.first_hash.begin());
  std::reverse_copy(&bytes[36], &bytes[68], h.second_hash.begin());
  h.trail_word = read_u32_le(&bytes[68]);
  h.nbits = read_u32_le(&bytes[72]);
  return h;
}

std::array<std::uint8_t, IncompleteBlockHeader::kWireLen> IncompleteBlockHeader::to_bytes() const {
  std::array<std::uint8_t, kWireLen> out{};
  write_u32_le(&out[0], lead_word);
  std::reverse_copy(first_hash.begin(), first_hash.end(), &out[4]);
  std::reverse_copy(second_hash.begin(), second_hash.end(), &out[36]);
  write_u32_le(&out[68], trail_word);
  write_u32_le(&out[72], nbits);
  return out;
}

}  // namespace zk_pow::api
