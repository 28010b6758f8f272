/*
 * Renders pool result records (reject reasons, submit outcomes and compression settings) as short
 * debug strings in a tagged-variant style, such as Rejected(Other("...")) or Zstd { level: 3 }.
 * Free text carried inside a record goes through quoted_literal, so embedded quotes or control
 * bytes cannot break the surrounding shape.
 */
#include "kel_quarn_miner/pool/pool.hpp"

#include <fmt/format.h>

namespace kel_quarn_miner::pool {
namespace {

// The text as a double-quoted literal with quotes, backslashes and control
// characters escaped; other bytes (UTF-8 included) pass through.
std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string debug_string(const RejectReason& reason) {
  switch (reason.kind()) {
    case RejectReason::Kind::StaleJob: return "StaleJob";
    case RejectReason::Kind::Duplicate: return "Duplicate";
    case RejectReason::Kind::LowDifficulty: return "LowDifficulty";
    case RejectReason::Kind::Unauthorized: return "Unauthorized";
    case RejectReason::Kind::Other: return "Other(" + quoted_literal(reason.text()) + ")";
  }
  // Reached only if kind() holds a value outside the listed enumerators.
  return "RejectReason(?)";
}

std::string debug_string(const SubmitOutcome& outcome) {
  switch (outcome.kind()) {
    case SubmitOutcome::Kind::Accepted: return "Accepted";
    case SubmitOutcome::Kind::Rejected: return "Rejected(" + debug_string(outcome.reject_reason()) + ")";
    case SubmitOutcome::Kind::NotSent: break;
  }
  // NotSent breaks out of the switch to share this return, so any unlisted kind also renders as
  // NotSent.
  return "NotSent(" + quoted_literal(outcome.not_sent_reason()) + ")";
}

std::string debug_string(const Compression& compression) {
  switch (compression.kind) {
    case Compression::Kind::None: return "None";
    case Compression::Kind::Zstd: return fmt::format("Zstd {{ level: {} }}", compression.level);
    case Compression::Kind::Gzip: return fmt::format("Gzip {{ level: {} }}", compression.level);
  }
  return "Compression(?)";
}

}  // namespace kel_quarn_miner::pool
