/*
 * Turns compact nbits into a 256-bit number, mantissa times 256^(exponent - 3); a zero or
 * sign-flagged mantissa, a zero exponent or an exponent of 35 or more gives 0.
 */
#include "zk_pow/api/proof_utils.hpp"

namespace zk_pow::api::proof_utils {

U256 nbits_to_difficulty(std::uint32_t nbits) {
  const std::uint32_t mantissa = nbits & 0x00ffffff;
  const std::uint32_t exponent = nbits >> 24;
  if (mantissa == 0 || exponent == 0 || (mantissa & 0x00800000) != 0) return 0;
  if (exponent <= 3) return U256(mantissa >> (8 * (3 - exponent)));
  if (exponent >= 35) return 0;
  return U256(mantissa) << (8 * (exponent - 3));  // fixed width: bits past 255 drop off
}

}  // namespace zk_pow::api::proof_utils
