#pragma once
// What a login's attempt rate is believed to be. Two measurements feed it:
// the hash rate the miner reports with its shares (hs), and the shares it
// actually finds at known targets. The report is steady and wins, unless the
// shares show more than twice its rate: hs understates a login that is mined
// in short windows (the developer fee reports its long-run share of the
// hash rate while it mines with all of it).

#include <cstdint>
#include <optional>

namespace kel_quarn_pool::serve {

class AttemptRate {
 public:
  // Shares that must have come in, or have been due, before the share count
  // says anything about the rate.
  static constexpr double kEnoughShares = 8;

  explicit AttemptRate(double initial) : initial_(initial) {}

  // Attempts per second, and where the number comes from: "measured" or "assumed".
  double current() const;
  const char* source() const;

  void hashrate_reported(double attempts_per_second);
  // A job whose target gave `shares_per_attempt` ended after `seconds` with
  // `shares` accepted; it was made for `assumed` attempts per second. Jobs
  // are pooled until together they hold enough shares, or enough were due.
  void job_ended(std::uint64_t shares, double seconds, double shares_per_attempt, double assumed);
  // True when `shares` within `seconds` of a job made for `assumed` attempts
  // per second are so many that the target is plainly too easy: at least 12,
  // and more than four times what was due.
  static bool too_many_shares(std::uint64_t shares, double seconds, double shares_per_attempt, double assumed);

 private:
  double initial_;
  std::optional<double> from_hashrate_;
  std::optional<double> from_shares_;
  double pooled_shares_ = 0;
  double pooled_due_ = 0;       // shares due at the rates the jobs assumed
  double pooled_exposure_ = 0;  // seconds times shares per attempt: shares = exposure * rate
};

}  // namespace kel_quarn_pool::serve
