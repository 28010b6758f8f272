#pragma once
// Standard base64 (A-Z a-z 0-9 + /, '=' padding, no line breaks), as miners
// put proofs into mining.submit.

#include <quarn/error.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kel_quarn_pool::codec {

// Strict: a length that is a multiple of 4, only alphabet characters, at most
// two '=' and only at the end. The empty text decodes to no bytes.
quarn::Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// True when decode_base64 would accept the text.
bool is_base64(std::string_view text);

std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace kel_quarn_pool::codec
