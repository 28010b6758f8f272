/*
 * Text helpers for log lines and error messages: truncation of long frames, lossy UTF-8 repair,
 * JSON-style string quoting, optional rendering and human-readable durations. truncate_for_log
 * keeps its cuts on UTF-8 character boundaries, and utf8_lossy replaces each maximal invalid
 * subpart with one U+FFFD.
 */
#include "kel_quarn_miner/pool/stratum/log_text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>

namespace kel_quarn_miner::pool::stratum {
namespace {

// Text longer than kWholeUpTo keeps its first kHead and last kTail bytes, shifted to character
// boundaries, with the middle elided.
constexpr std::size_t kWholeUpTo = 276;
constexpr std::size_t kHead = 200;
constexpr std::size_t kTail = 60;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence starting at text[i], or 0 when there is
// none; `maximal` receives how many bytes one replacement character stands for.
std::size_t valid_sequence(std::string_view text, std::size_t i, std::size_t& maximal) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  maximal = 1;
  // ASCII is one byte. Lone continuation bytes, C0, C1 and F5 to FF fall to the final else branch
  // and replace a single byte.
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t j = 1; j < need; ++j) {
    if (i + j >= text.size()) return 0;
    const auto b = static_cast<unsigned char>(text[i + j]);
    const bool ok = j == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return 0;
    // maximal grows with each accepted byte. For example, E2 82 followed by 'A' becomes one U+FFFD
    // for E2 82, and scanning resumes at 'A'.
    maximal = j + 1;
  }
  return need;
}

}  // namespace

std::string truncate_for_log(std::string_view text) {
  if (text.size() <= kWholeUpTo) return std::string(text);
  std::size_t head = kHead;
  while (head > 0 && is_continuation(text[head])) --head;
  std::size_t tail_start = text.size() - kTail;
  while (tail_start < text.size() && is_continuation(text[tail_start])) ++tail_start;
  return fmt::format("{}\u2026[{} bytes elided]\u2026{}", text.substr(0, head), tail_start - head,
                     text.substr(tail_start));
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t maximal = 1;
    std::size_t len = valid_sequence(bytes, i, maximal);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\uFFFD";
      i += maximal;
    }
  }
  return out;
}

std::string string_literal(std::string_view text) {
  // The replace handler substitutes U+FFFD for invalid UTF-8 instead of throwing.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", string_literal(*text)) : std::string("None");
}

std::string duration_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  // For example, 5000 ms gives 5s, 250 ms gives 250ms, and 1500 ms gives 1.5s once trailing zeros
  // are trimmed.
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string text = fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0);
  while (text.back() == '0') text.pop_back();
  return text + "s";
}

}  // namespace kel_quarn_miner::pool::stratum
