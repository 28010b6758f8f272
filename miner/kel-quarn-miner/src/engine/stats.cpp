/*
 * Logs the mining hash rate every 10 seconds from per-GPU attempt counters. StatsReporter keeps
 * each counter's previous value and the last report time, so each report turns counter deltas into
 * rates. run_stats loops until shutdown, sleeping in 200 ms steps so a stop is noticed quickly,
 * and spawn_stats runs it on a detached thread. The clock is captured by reference and must
 * outlive that thread.
 */
#include "kel_quarn_miner/engine/stats.hpp"

#include "kel_quarn_miner/engine/threads.hpp"

#include <quarn/log.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kel_quarn_miner::engine {
namespace {

constexpr auto kReportInterval = std::chrono::seconds(10);
constexpr auto kSleepStep = std::chrono::milliseconds(200);

}  // namespace

// Picks the largest unit the rate reaches; e.g. 2.5e9 formats as "   2.50 GH/s", width 7 with two
// decimals.
std::string format_hashrate(double r) {
  if (r >= 1e12) return fmt::format("{:>7.2f} TH/s", r / 1e12);
  if (r >= 1e9) return fmt::format("{:>7.2f} GH/s", r / 1e9);
  if (r >= 1e6) return fmt::format("{:>7.2f} MH/s", r / 1e6);
  return fmt::format("{:>7.2f} H/s", r);
}

StatsReporter::StatsReporter(StatsInputs inputs, Clock::time_point start)
    : in_(std::move(inputs)), previous_(in_.attempt_counters.size(), 0), last_report_(start) {}

std::string StatsReporter::report(Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - last_report_).count();
  last_report_ = now;
  double total = 0.0;
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < in_.attempt_counters.size(); ++i) {
    const std::uint64_t count = in_.attempt_counters[i]->load();
    // A counter that went backwards yields zero rather than an unsigned wraparound.
    const std::uint64_t delta = count >= previous_[i] ? count - previous_[i] : 0;
    previous_[i] = count;
    // E.g. 500 attempts times 1e6 work each over 10 s gives 5e7, shown as 50.00 MH/s; zero elapsed
    // time gives 0 instead of dividing by zero.
    const double rate = elapsed > 0.0 ? static_cast<double>(delta) * in_.work_per_attempt / elapsed : 0.0;
    parts.push_back(fmt::format("gpu{}={}", in_.ordinals[i], format_hashrate(rate)));
    total += rate;
  }
  // The summed rate is also published through hashrate for other readers.
  in_.hashrate->write(total);
  const std::uint64_t submitted = in_.accepted_user->load() + in_.accepted_devfee->load();
  const std::string total_text = format_hashrate(total);
  if (in_.stats_detail && in_.log_shares) {
    return fmt::format("Mining: total {} [{}] (submitted: {})", total_text, fmt::join(parts, ", "), submitted);
  }
  if (in_.stats_detail) return fmt::format("Mining: total {} [{}]", total_text, fmt::join(parts, ", "));
  if (in_.log_shares) return fmt::format("Mining: total {} (submitted: {})", total_text, submitted);
  return fmt::format("Mining: total {}", total_text);
}

void run_stats(StatsInputs inputs, Clock& clock) {
  const auto log = quarn::log::get("kel_quarn_miner::engine");
  const auto shutdown = inputs.shutdown;
  StatsReporter reporter(std::move(inputs), clock.now());
  while (!shutdown->load()) {
    if (sleep_unless(clock, kReportInterval, kSleepStep, *shutdown)) return;
    log->info(reporter.report(clock.now()));
  }
}

quarn::Result<void> spawn_stats(StatsInputs inputs, Clock& clock) {
  return spawn_detached("stats", [inputs = std::move(inputs), &clock]() mutable { run_stats(std::move(inputs), clock); });
}

}  // namespace kel_quarn_miner::engine
