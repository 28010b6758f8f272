#pragma once
// The A-fill generator of the dense and sparse-prefix modes.

#include <cstdint>
#include <vector>

namespace zk_pow::reference {

// `total` bytes in lo ... hi from two seeds, in groups of 16 bytes; every
// group's starting state depends on its index, the seeds and `total`.
// Precondition: lo <= hi.
std::vector<std::int8_t> a_fill(std::uint64_t total, std::uint32_t seed0, std::uint32_t seed1,
                                std::int8_t lo = -64, std::int8_t hi = 64);

}  // namespace zk_pow::reference
