/*
 * Converts between bytes and hexadecimal text, two digits per byte with the high nibble first;
 * decoding accepts either case and encoding writes lowercase.
 */
#include "kel_quarn_pool/codec/hex.hpp"

namespace kel_quarn_pool::codec {
namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

quarn::Result<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  // Checked first, so empty text decodes to no bytes and a lone digit is refused.
  if (text.size() % 2 != 0) return quarn::Error::format("odd number of hex digits ({})", text.size());
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = digit_value(text[i]);
    if (v < 0) return quarn::Error::format("invalid hex digit at position {}", i);
    // An even position stores the high nibble and an odd one ORs in the low nibble: "a5" gives
    // 0xa0, then 0xa5.
    out[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : out[i / 2] | v);
  }
  return out;
}

std::string encode_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace kel_quarn_pool::codec
