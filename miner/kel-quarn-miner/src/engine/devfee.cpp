/*
 * Schedules devfee windows as a fixed-length slice of a repeating period, with each device shifted
 * by its own offset.
 */
#include "kel_quarn_miner/engine/devfee.hpp"

namespace kel_quarn_miner::engine::devfee {

std::uint64_t phase_offset_seconds(std::size_t position, std::size_t plan_count) {
  // A count of zero is treated as one, so the offset is 0 instead of a division by zero; with 4
  // plans the positions 0 to 3 are spread by quarter periods.
  const std::uint64_t n = plan_count == 0 ? 1 : plan_count;
  return static_cast<std::uint64_t>(position) * kPeriodSeconds / n;
}

bool window_open(std::chrono::steady_clock::duration since_start, std::uint64_t offset_seconds) {
  // Negative time is clamped to 0, and the window is open while the shifted second count modulo
  // the period falls below the window length.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since_start).count();
  const std::uint64_t t = whole < 0 ? 0 : static_cast<std::uint64_t>(whole);
  return (t + offset_seconds) % kPeriodSeconds < kWindowSeconds;
}

}  // namespace kel_quarn_miner::engine::devfee
