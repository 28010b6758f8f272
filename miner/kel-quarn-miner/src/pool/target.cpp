/*
 * Converts a 32-byte big-endian share target into the compact 32-bit "nBits" form.
 */
#include "kel_quarn_miner/pool/target.hpp"

#include <zk_pow/api/u256.hpp>

namespace kel_quarn_miner::pool {

// The top byte of the result is the number of significant bytes, and the low three bytes are the
// leading bytes of the target.
quarn::Result<std::uint32_t> target_be_to_nbits(std::span<const std::uint8_t> target) {
  using zk_pow::api::U256;
  // Only exactly 32 bytes are accepted. A zero target encodes as 0.
  if (target.size() != 32) return quarn::Error::format("share target must be 32 bytes, got {}", target.size());
  const U256 v = zk_pow::api::u256_from_be_bytes(target.first<32>());
  if (v == 0) return 0u;

  // The msb index counts bits from 0, so adding 1 gives the bit count, and the +7 rounds up to
  // whole bytes. For example, 0xffff·256^26 has msb 223, giving size 28.
  std::uint32_t size = static_cast<std::uint32_t>((boost::multiprecision::msb(v) + 1 + 7) / 8);  // significant bytes
  // Shifts the top three significant bytes into the mantissa. Shorter values are padded on the
  // right, so 0x80 becomes 0x800000.
  std::uint32_t mantissa = size <= 3 ? static_cast<std::uint32_t>(v << (8 * (3 - size)))
                                     : static_cast<std::uint32_t>(v >> (8 * (size - 3)));
  // The compact form's mantissa is signed; keep it positive.
  if (mantissa & 0x00800000) {
    // Carrying the set top bit over to an extra byte keeps the value the same. For example, 0x80
    // becomes 0x008000 with size 2, giving 0x02008000, and the 28-byte case gives 0x1d00ffff.
    mantissa >>= 8;
    size += 1;
  }
  // The size goes in the top byte and the mantissa in the low 24 bits.
  return size << 24 | mantissa;
}

}  // namespace kel_quarn_miner::pool
