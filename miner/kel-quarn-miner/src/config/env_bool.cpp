/*
 * Reads on/off switches from text or environment variables, ignoring case and surrounding
 * whitespace, and falls back to a default when the variable is unset or the word is not one of the
 * eight recognised.
 */
#include "kel_quarn_miner/config/env_bool.hpp"

#include "kel_quarn_miner/config/text.hpp"

#include <cstdlib>
#include <string>

namespace kel_quarn_miner::config {

std::optional<bool> parse_switch_word(std::string_view text) {
  std::string word(trim(text));
  for (char& c : word) {
    // ASCII-only lowercasing, so "YES" and "Off" match.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (word == "1" || word == "on" || word == "yes" || word == "true") return true;
  if (word == "0" || word == "no" || word == "off" || word == "false") return false;
  return std::nullopt;
}

bool env_bool(const char* name, bool default_value) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return default_value;
  return parse_switch_word(raw).value_or(default_value);
}

}  // namespace kel_quarn_miner::config
