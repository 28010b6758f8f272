#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kel_quarn_miner::pool::stratum {

// Standard alphabet with '=' padding, no line breaks: 4 * ceil(n / 3) characters.
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace kel_quarn_miner::pool::stratum
