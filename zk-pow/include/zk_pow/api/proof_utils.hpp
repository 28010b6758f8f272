#pragma once

#include "zk_pow/api/u256.hpp"

#include <cstdint>

namespace zk_pow::api::proof_utils {

// Expands compact difficulty (exponent in the high byte, 24-bit mantissa) into
// a 256-bit target. A zero mantissa or exponent, the sign bit 0x800000, or an
// exponent of 35 or more give 0; bits shifted past bit 255 are lost.
U256 nbits_to_difficulty(std::uint32_t nbits);

}  // namespace zk_pow::api::proof_utils
