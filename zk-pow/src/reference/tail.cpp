/*
 * Derives small signed tail values from a BLAKE3 digest of job key, lane nonce and attempt
 * counter, and places them in one slot of an otherwise zero A matrix of m*k bytes. tail_offset
 * packs 1024/tail_len slots into each 1024-element block, so a slot never crosses a block
 * boundary. tail_slot_count admits only tail lengths dividing 1024, and counts the slots that fit
 * inside A.
 */
#include "zk_pow/reference/tail.hpp"

#include "require.hpp"

#include <quarn_blake3/hasher.hpp>

#include <algorithm>

namespace zk_pow::reference {

// The byte is reduced mod 129 and shifted, giving values -64..64. For example, 200 % 129 = 71
// gives 7, and 255 gives 62.
std::int8_t tail_value(std::uint8_t digest_byte) { return static_cast<std::int8_t>(digest_byte % 129 - 64); }

TailValues tail_values(const Key& job_key, const LaneNonce& lane_nonce, std::uint64_t attempt_counter,
                       std::uint64_t tail_len) {
  require(tail_len <= kMaxTailLen, "tail_len above 32");
  std::array<std::uint8_t, 56> message{};
  std::copy(job_key.begin(), job_key.end(), message.begin());
  std::copy(lane_nonce.begin(), lane_nonce.end(), message.begin() + 32);
  // The attempt counter is written little-endian into message bytes 48..55.
  for (int b = 0; b < 8; ++b) message[48 + b] = static_cast<std::uint8_t>(attempt_counter >> (8 * b));
  const Key d = quarn_blake3::blake3_digest(message);
  TailValues values{};
  // Only the first tail_len digest bytes are used; later entries of values stay zero.
  for (std::uint64_t b = 0; b < tail_len; ++b) values[b] = tail_value(d[b]);
  return values;
}

std::uint64_t tail_offset(std::uint64_t slot, std::uint64_t tail_len) {
  require(tail_len >= 1 && tail_len <= 1024, "tail_len out of 1..1024");
  const std::uint64_t per = 1024 / tail_len;
  // Example with tail_len=24: per=42, so slot 43 lands at 1*1024 + 1*24 = 1048.
  return (slot / per) * 1024 + (slot % per) * tail_len;
}

quarn::Result<std::uint64_t> tail_slot_count(std::uint64_t m, std::uint64_t k, std::uint64_t tail_len) {
  // Requiring tail_len to divide 1024 makes tail_offset equal slot*tail_len, so slots lie back to
  // back.
  if (tail_len < 1 || tail_len > kMaxTailLen || 1024 % tail_len != 0) return quarn::Error("invalid tail_len");
  // Only slots wholly inside A count: a slot in the zero padding after A
  // would be committed but never multiplied.
  const std::uint64_t slots = m * k / tail_len;
  if (slots == 0) return quarn::Error("tail_len too large for A matrix");
  return slots;
}

std::vector<std::int8_t> tail_matrix(std::uint64_t m, std::uint64_t k, std::uint64_t tail_len, std::uint64_t slot,
                                     const TailValues& values) {
  require(tail_len <= kMaxTailLen, "tail_len above 32");
  std::vector<std::int8_t> a(m * k, 0);
  const std::uint64_t offset = tail_offset(slot, tail_len);
  // A slot past the end of A throws instead of writing out of bounds.
  require(offset + tail_len <= a.size(), "tail slot outside A");
  std::copy_n(values.begin(), tail_len, a.begin() + static_cast<std::ptrdiff_t>(offset));
  return a;
}

}  // namespace zk_pow::reference
