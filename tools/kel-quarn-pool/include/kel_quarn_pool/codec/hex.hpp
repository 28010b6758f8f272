#pragma once
// Hexadecimal text for headers, targets and digests.

#include <quarn/error.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kel_quarn_pool::codec {

// Digits in either case, an even number of them, nothing else.
quarn::Result<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// Lower-case digits.
std::string encode_hex(std::span<const std::uint8_t> bytes);

}  // namespace kel_quarn_pool::codec
