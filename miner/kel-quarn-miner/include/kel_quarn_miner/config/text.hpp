#pragma once
// Small text helpers for parsing configuration values.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kel_quarn_miner::config {

// Without leading and trailing ASCII whitespace.
std::string_view trim(std::string_view text);

// Decimal digits with an optional leading "+", at most `max`; nothing otherwise.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace kel_quarn_miner::config
