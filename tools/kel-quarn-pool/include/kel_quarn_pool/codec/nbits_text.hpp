#pragma once
// A compact target typed by a person: "0x1d00ffff" or "486604799".

#include <quarn/error.hpp>

#include <cstdint>
#include <string_view>

namespace kel_quarn_pool::codec {

// "0x" or "0X" followed by hex digits, or decimal digits; at most 2^32 - 1.
quarn::Result<std::uint32_t> parse_nbits(std::string_view text);

}  // namespace kel_quarn_pool::codec
