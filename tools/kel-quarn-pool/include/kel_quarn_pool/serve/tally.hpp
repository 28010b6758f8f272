#pragma once
// Accepted and rejected shares per login and per reason, for the summary the
// pool prints when it stops.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kel_quarn_pool::serve {

struct LoginTally {
  std::uint64_t accepted = 0;
  std::map<std::string, std::uint64_t> rejected;  // by reason
  std::uint64_t rejected_total() const;
};

using TallySnapshot = std::map<std::string, LoginTally>;  // by login label

class Tally {
 public:
  // No reason: accepted.
  void record(const std::string& login, const std::optional<std::string>& reject_reason);
  TallySnapshot snapshot() const;

 private:
  mutable std::mutex mutex_;
  TallySnapshot counts_;
};

// "shares: 12 accepted, 2 rejected" and one line per login:
// "  wallet.worker: 10 accepted, 2 rejected (above target 1, stale job 1)".
std::string format_summary(const TallySnapshot& snapshot);

}  // namespace kel_quarn_pool::serve
