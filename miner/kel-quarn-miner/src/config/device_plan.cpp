#include "kel_quarn_miner/config/device_plan.hpp"

#include "kel_quarn_miner/config/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

namespace kel_quarn_miner::config {

quarn::Result<std::vector<std::size_t>> resolve_device_list(
    std::string_view text, const std::function<quarn::Result<unsigned>()>& device_count) {
  text = trim(text);
  std::vector<std::size_t> ordinals;
  if (text.empty()) {
    QUARN_TRY(const unsigned count, device_count());
    if (count == 0) return quarn::Error("no CUDA devices found");
    for (unsigned i = 0; i < count; ++i) ordinals.push_back(i);
    return ordinals;
  }
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      const auto ordinal = parse_unsigned(piece, std::numeric_limits<std::size_t>::max());
      if (!ordinal) return quarn::Error::format("invalid device id: '{}'", piece);
      ordinals.push_back(static_cast<std::size_t>(*ordinal));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (ordinals.empty()) return quarn::Error("empty device list");
  return ordinals;
}

quarn::Result<void> check_ordinals(const std::vector<std::size_t>& ordinals, unsigned device_count) {
  for (const std::size_t ordinal : ordinals) {
    if (ordinal >= device_count) {
      return quarn::Error::format("GPU {}: no such device; the platform reports {} device(s)", ordinal, device_count);
    }
  }
  return quarn::ok();
}

std::string format_device_list(const std::vector<std::size_t>& ordinals) {
  return fmt::format("[{}]", fmt::join(ordinals, ", "));
}

DevicePlan plan_device(std::size_t ordinal, std::optional<ComputeCapability> cc, const ShapeArgs& args) {
  const auto [major, minor] = cc.value_or(ComputeCapability{0, 0});
  MatmulShape shape;
  shape.m = args.m;
  shape.n = args.n;
  shape.k = args.k.value_or(kDefaultMatrixK);
  shape.h = major == 9 ? 2 : 16;
  shape.w = major == 9 ? 64 : 16;
  shape.cc_major = major;
  shape.cc_minor = minor;
  shape.noise_rank = args.noise_rank.value_or(kDefaultNoiseRank);
  return DevicePlan{ordinal, shape};
}

const char* pattern_name(const MatmulShape& s) {
  return s.cc_major == 9 && s.h == 2 && s.w == 64 ? "h100-wgmma-2x64" : "contiguous-16x16";
}

quarn::Result<void> check_plan(const DevicePlan& plan) {
  const MatmulShape& s = plan.shape;
  const std::size_t gpu = plan.device;
  if (s.noise_rank == 0) return quarn::Error::format("GPU {}: noise rank must be at least 1 (--noise-rank)", gpu);
  // The GPU context refuses these too, but only once its thread runs, which
  // ends the process for a restart that would fail the same way forever.
  if (s.m % s.h != 0) return quarn::Error::format("GPU {}: m={} is not a multiple of the tile height {}", gpu, s.m, s.h);
  if (s.n % s.w != 0) return quarn::Error::format("GPU {}: n={} is not a multiple of the tile width {}", gpu, s.n, s.w);
  if (s.k % s.noise_rank != 0) {
    return quarn::Error::format("GPU {}: k={} is not a multiple of the noise rank {}", gpu, s.k, s.noise_rank);
  }
  std::size_t a_bytes = 0;
  std::size_t b_bytes = 0;
  std::size_t c_words = 0;
  std::size_t c_bytes = 0;
  if (__builtin_mul_overflow(s.m, s.k, &a_bytes) || __builtin_mul_overflow(s.n, s.k, &b_bytes) ||
      __builtin_mul_overflow(s.m, s.n, &c_words) || __builtin_mul_overflow(c_words, std::size_t{4}, &c_bytes)) {
    return quarn::Error::format("GPU {}: matrix shape m={} n={} k={} is too large", gpu, s.m, s.n, s.k);
  }
  // Commitments of a single chunk are computed differently by the tree and by
  // the device reduction, so such a proof could never verify.
  if (a_bytes <= 1024 || b_bytes <= 1024) {
    return quarn::Error::format(
        "GPU {}: matrix shape m={} n={} k={} is too small: A (m·k) and B (n·k) must each exceed 1024 bytes", gpu, s.m,
        s.n, s.k);
  }
  // The noise is generated in 32-byte groups per row, and checkpoints are
  // spaced `rank` apart; the kernels assume a power of two from 32 up. A rank
  // they cannot mine would have every share refused by the pool.
  if (s.noise_rank < kMinNoiseRank || (s.noise_rank & (s.noise_rank - 1)) != 0) {
    return quarn::Error::format(
        "GPU {}: noise rank {} is not supported: it must be a power of two from {} to {} (--noise-rank)", gpu,
        s.noise_rank, kMinNoiseRank, kMaxNoiseRank);
  }
  // Only the native fused product fingerprints the 2x64 fragment tiling, and
  // only for these shapes; anything else would leave C partly unchecked or
  // fail every attempt.
  if (s.cc_major == 9 && s.h == 2 && s.w == 64) {
    const bool rank_ok = s.noise_rank == 256 || s.noise_rank == 512 || s.noise_rank == 1024;
    if (s.m % 256 != 0 || s.n % 256 != 0 || !rank_ok) {
      return quarn::Error::format(
          "GPU {} (compute capability {}.{}, 2x64 fragment tile): shape m={} n={} rank={} is not supported; "
          "m and n must be multiples of 256 and the noise rank one of 256, 512, 1024",
          gpu, s.cc_major, s.cc_minor, s.m, s.n, s.noise_rank);
    }
  }
  return quarn::ok();
}

}  // namespace kel_quarn_miner::config
