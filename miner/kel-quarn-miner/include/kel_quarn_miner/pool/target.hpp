#pragma once
// The pool's 32-byte big-endian share target in compact 32-bit form.

#include <quarn/error.hpp>

#include <cstdint>
#include <span>

namespace kel_quarn_miner::pool {

// Fails with "share target must be 32 bytes, got {}" for any other length.
// An all-zero target gives 0.
quarn::Result<std::uint32_t> target_be_to_nbits(std::span<const std::uint8_t> target);

}  // namespace kel_quarn_miner::pool
