#pragma once
// Runs Debian's b3sum CLI, an independent BLAKE3 implementation, on a byte string.

#include "quarn_blake3/hasher.hpp"

#include <optional>
#include <span>
#include <string>

namespace quarn_blake3::testing {

// Lower-case hex digest from `b3sum` (with `--keyed` when a key is given);
// fails the calling test and returns "" when the tool cannot be run.
std::string b3sum_hex(std::span<const std::uint8_t> data, const std::optional<Key>& key = std::nullopt);

}  // namespace quarn_blake3::testing
