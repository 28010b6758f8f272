#include "kel_quarn_pool/codec/base64.hpp"

#include <openssl/evp.h>

namespace kel_quarn_pool::codec {
namespace {

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The number of '=' at the end, or an error for any misplaced character.
quarn::Result<std::size_t> padding_of(std::string_view text) {
  if (text.size() % 4 != 0) return quarn::Error::format("base64 length {} is not a multiple of 4", text.size());
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  for (std::size_t i = 0; i + pad < text.size(); ++i) {
    if (!in_alphabet(text[i])) return quarn::Error::format("invalid base64 character at position {}", i);
  }
  return pad;
}

}  // namespace

bool is_base64(std::string_view text) { return padding_of(text).ok(); }

quarn::Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  QUARN_TRY(const std::size_t pad, padding_of(text));
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  if (text.empty()) return out;
  // EVP_DecodeBlock counts the padding as zero bytes; the check above has
  // already refused everything it would otherwise let through.
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return quarn::Error("invalid base64 text");
  out.resize(out.size() - pad);
  return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace kel_quarn_pool::codec
