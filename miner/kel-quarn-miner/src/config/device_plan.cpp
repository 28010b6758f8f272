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
  if (s.noise_rank == 0) return quarn::Error::format("GPU {}: noise rank must be at least 1 (--noise-rank)", plan.device);
  // Commitments of a single chunk are computed differently by the tree and by
  // the device reduction, so such a proof could never verify.
  const auto within_one_chunk = [](std::size_t rows, std::size_t k) {
    std::size_t bytes = 0;
    return !__builtin_mul_overflow(rows, k, &bytes) && bytes <= 1024;
  };
  if (within_one_chunk(s.m, s.k) || within_one_chunk(s.n, s.k)) {
    return quarn::Error::format(
        "GPU {}: matrix shape m={} n={} k={} is too small: A (m·k) and B (n·k) must each exceed 1024 bytes",
        plan.device, s.m, s.n, s.k);
  }
  if (s.cc_major == 9 && s.h == 2 && s.w == 64) {
    const bool rank_ok = s.noise_rank == 256 || s.noise_rank == 512 || s.noise_rank == 1024;
    if (s.m % 256 != 0 || s.n % 256 != 0 || !rank_ok) {
      return quarn::Error::format(
          "GPU {} (compute capability {}.{}, 2x64 fragment tile): shape m={} n={} rank={} is not supported; "
          "m and n must be multiples of 256 and the noise rank one of 256, 512, 1024",
          plan.device, s.cc_major, s.cc_minor, s.m, s.n, s.noise_rank);
    }
  }
  return quarn::ok();
}

}  // namespace kel_quarn_miner::config
