#pragma once
// Boolean switches read from the environment.

#include <optional>
#include <string_view>

namespace kel_quarn_miner::config {

// "1", "on", "yes", "true" → true; "0", "no", "off", "false" → false, after
// trimming surrounding whitespace and lower-casing ASCII letters. Anything
// else (also the empty text) → nothing.
std::optional<bool> parse_switch_word(std::string_view text);

// The variable's switch word, or `default_value` when it is unset or no such word.
bool env_bool(const char* name, bool default_value);

}  // namespace kel_quarn_miner::config
