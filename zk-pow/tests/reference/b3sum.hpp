#pragma once
// Debian's b3sum as an independent BLAKE3 implementation to check against.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace zk_pow::reference::testing {

std::array<std::uint8_t, 32> b3sum(std::span<const std::uint8_t> data,
                                   const std::optional<std::array<std::uint8_t, 32>>& key = std::nullopt);

}  // namespace zk_pow::reference::testing
