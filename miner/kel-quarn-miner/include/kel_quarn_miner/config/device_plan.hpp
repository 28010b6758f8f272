#pragma once
// The GPU list and the shape each selected GPU mines with.

#include "kel_quarn_miner/config/engine_config.hpp"

#include <quarn/error.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kel_quarn_miner::config {

inline constexpr std::size_t kDefaultMatrixK = 16384;
inline constexpr std::uint16_t kDefaultNoiseRank = 1024;
// The noise ranks the kernels mine: powers of two in this range (the largest
// power of two a 16-bit rank holds).
inline constexpr std::uint16_t kMinNoiseRank = 32;
inline constexpr std::uint16_t kMaxNoiseRank = 32768;

// The ordinals named by `text` (comma-separated, pieces trimmed, empty pieces
// skipped, order and duplicates kept); when `text` is blank, every device
// that `device_count` reports.
quarn::Result<std::vector<std::size_t>> resolve_device_list(std::string_view text,
                                                            const std::function<quarn::Result<unsigned>()>& device_count);

// Every ordinal must name a device the platform has: a missing one would only
// fail on its miner thread, ending the process for a restart that fails the
// same way.
quarn::Result<void> check_ordinals(const std::vector<std::size_t>& ordinals, unsigned device_count);

// "[0, 1]".
std::string format_device_list(const std::vector<std::size_t>& ordinals);

struct ShapeArgs {
  std::size_t m = 0;
  std::size_t n = 0;
  std::optional<std::size_t> k;
  std::optional<std::uint16_t> noise_rank;
};

using ComputeCapability = std::pair<int, int>;

// The 2×64 fragment tile for compute capability 9, the 16×16 tile otherwise
// (also when the capability could not be read: then it is 0.0).
DevicePlan plan_device(std::size_t ordinal, std::optional<ComputeCapability> cc, const ShapeArgs& shape);

// "h100-wgmma-2x64" or "contiguous-16x16".
const char* pattern_name(const MatmulShape& shape);

// Shapes that can never be mined are refused before any thread starts: a zero
// noise rank, m, n or k not multiples of the tile or the rank, sizes beyond
// the buffers, A or B within a single 1024-byte commitment chunk, and a
// fragment tile (compute capability 9) that would leave part of C without a
// fingerprint or that no fused product variant computes.
quarn::Result<void> check_plan(const DevicePlan& plan);

}  // namespace kel_quarn_miner::config
