/*
 * Parses a 32-bit compact target from text: a 0x or 0X prefix selects hexadecimal, anything else
 * decimal, and the digits must fill the whole text and fit in 32 bits.
 */
#include "kel_quarn_pool/codec/nbits_text.hpp"

#include <charconv>

namespace kel_quarn_pool::codec {

quarn::Result<std::uint32_t> parse_nbits(std::string_view text) {
  // "0x" alone is too short to count as hex, and it then fails as decimal because parsing stops
  // after the 0.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string_view digits = hex ? text.substr(2) : text;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return quarn::Error::format("nbits must be 0x followed by hex digits, or decimal, below 2^32; got \"{}\"", text);
  }
  return value;
}

}  // namespace kel_quarn_pool::codec
