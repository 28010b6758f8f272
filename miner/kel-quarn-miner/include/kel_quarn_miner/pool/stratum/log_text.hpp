#pragma once
// Texts made for log lines and error messages.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kel_quarn_miner::pool::stratum {

// Texts up to 276 bytes unchanged; longer ones as their first 200 bytes,
// "…[{} bytes elided]…" and their last 60 bytes. A cut never splits a UTF-8
// character: the head shrinks and the tail grows to the nearest boundary, and
// the marker counts the bytes actually left out.
std::string truncate_for_log(std::string_view text);

// The bytes read as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A text as a quoted string literal with JSON escapes: "a\"b\n".
std::string string_literal(std::string_view text);

// Some("text") or None.
std::string debug_optional(const std::optional<std::string>& text);

// A duration the way people write it: "15s", "250ms", "1.5s".
std::string duration_text(std::chrono::milliseconds duration);

}  // namespace kel_quarn_miner::pool::stratum
