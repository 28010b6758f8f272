/*
 * Counts accepted shares, and rejections by reason, for each login under one mutex. snapshot
 * copies the whole map under the lock, and format_summary turns such a copy into a totals line
 * followed by one line per login.
 */
#include "kel_quarn_pool/serve/tally.hpp"

#include <fmt/format.h>

namespace kel_quarn_pool::serve {

std::uint64_t LoginTally::rejected_total() const {
  std::uint64_t total = 0;
  for (const auto& [reason, count] : rejected) total += count;
  return total;
}

void Tally::record(const std::string& login, const std::optional<std::string>& reject_reason) {
  std::lock_guard lock(mutex_);
  // operator[] creates a zeroed tally on a login's first share, so no login needs registering.
  LoginTally& t = counts_[login];
  if (reject_reason) {
    ++t.rejected[*reject_reason];
  } else {
    ++t.accepted;
  }
}

TallySnapshot Tally::snapshot() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

std::string format_summary(const TallySnapshot& snapshot) {
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;
  std::string lines;
  for (const auto& [login, t] : snapshot) {
    accepted += t.accepted;
    rejected += t.rejected_total();
    lines += fmt::format("  {}: {} accepted, {} rejected", login, t.accepted, t.rejected_total());
    if (!t.rejected.empty()) {
      std::string reasons;
      // Reasons are joined as "reason count" pairs separated by commas, in the map's iteration
      // order.
      for (const auto& [reason, count] : t.rejected) reasons += fmt::format("{}{} {}", reasons.empty() ? "" : ", ", reason, count);
      lines += " (" + reasons + ")";
    }
    lines += "\n";
  }
  // The totals line is built last but printed first. Example: alice with 3 accepted and {stale: 1}
  // gives "shares: 3 accepted, 1 rejected" then "  alice: 3 accepted, 1 rejected (stale 1)".
  return fmt::format("shares: {} accepted, {} rejected\n", accepted, rejected) + lines;
}

}  // namespace kel_quarn_pool::serve
