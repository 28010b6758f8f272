/*
 * Whitespace trimming and a strict unsigned decimal parser shared by the configuration readers.
 */
#include "kel_quarn_miner/config/text.hpp"

namespace kel_quarn_miner::config {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Returns a view into the caller's storage, so that storage must outlive the result.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Accepts at most one leading '+' and then digits only. The overflow test runs before each step:
// with max 65535 and value 6553, digit 5 passes because (65535-5)/10 is 6553, while digit 6 fails
// because 6552 < 6553.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace kel_quarn_miner::config
