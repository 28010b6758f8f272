#pragma once
// The developer fee: each GPU mines the developer-fee login during a 48 s
// window of every 2400 s period, with the windows of the GPUs spread evenly
// over the period.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kel_quarn_miner::engine::devfee {

inline constexpr double kSharePercent = 2.0;
inline constexpr std::uint64_t kPeriodSeconds = 2400;
inline constexpr std::uint64_t kWindowSeconds = 48;
inline constexpr double kUserHashrateFraction = 0.98;
inline constexpr double kDevfeeHashrateFraction = 0.02;
inline constexpr const char* kLabel = "devfee";

// Seconds by which the GPU at `position` of `plan_count` is shifted in the period.
std::uint64_t phase_offset_seconds(std::size_t position, std::size_t plan_count);

// Whether the window is open `since_start` after the GPU's loop began.
bool window_open(std::chrono::steady_clock::duration since_start, std::uint64_t offset_seconds);

}  // namespace kel_quarn_miner::engine::devfee
