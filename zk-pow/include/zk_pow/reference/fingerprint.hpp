#pragma once
// Tile fingerprints: after every checkpoint each tile's XOR of C is folded
// into one of its 16 words.

#include "zk_pow/reference/shape.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zk_pow::reference {

using Fingerprint = std::array<std::uint32_t, 16>;

// XOR of the bit patterns of the elements of tile t of C (m x n, row-major).
std::uint32_t tile_xor(std::span<const std::int32_t> c, const Shape& shape, std::uint64_t tile);

// Slot q mod 16 becomes rotl32(slot, 13) XOR tile_xor_value.
void fold(Fingerprint& fingerprint, std::uint64_t q, std::uint32_t tile_xor_value);

// Every tile's fingerprint for one attempt, in tile order.
std::vector<Fingerprint> attempt_fingerprints(std::span<const std::int8_t> a_noisy,
                                              std::span<const std::int8_t> bt_noisy, const Shape& shape);

}  // namespace zk_pow::reference
