#pragma once
// What the proof verifier answers: accepted (with what it recomputed), or
// rejected with a reason and a detail for the logs.

#include "zk_pow/api/mining_configuration.hpp"
#include "zk_pow/api/u256.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zk_pow::verify {

enum class RejectReason {
  BadOpening,        // a Merkle opening does not lead to its root, or does not describe the committed matrix
  InconsistentRows,  // the listed rows are not a tile, or the opened leaves are not exactly their chunks
  ShapeMismatch,     // the proof's m, n, k, noise rank describe no puzzle instance
  AboveTarget,       // the tile's digest is above the share's bound
  Unsupported,       // a proof the verifier cannot give a meaning to (MoE parameters, work beyond its limit)
};

// "bad opening", "inconsistent rows", "shape mismatch", "above target", "unsupported".
std::string_view reason_text(RejectReason reason);

// What an accepted proof showed.
struct AcceptedTile {
  std::uint64_t tile = 0;  // number of the tile under its tiling
  std::uint64_t first_row = 0;
  std::uint64_t first_col = 0;
  api::MiningConfiguration configuration;
  std::array<std::uint8_t, 32> job_key{};
  std::array<std::uint8_t, 32> attempt_key{};
  std::array<std::uint8_t, 32> digest{};
  api::U256 bound = 0;
};

struct Verdict {
  std::optional<RejectReason> reason;  // empty: accepted
  std::string detail;                  // why it was rejected
  std::optional<AcceptedTile> accepted_tile;

  bool accepted() const { return !reason.has_value(); }

  static Verdict accept(AcceptedTile tile) { return Verdict{std::nullopt, {}, std::move(tile)}; }
  static Verdict reject(RejectReason reason, std::string detail) {
    return Verdict{reason, std::move(detail), std::nullopt};
  }
};

}  // namespace zk_pow::verify

template <>
struct fmt::formatter<zk_pow::verify::RejectReason> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(zk_pow::verify::RejectReason r, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(zk_pow::verify::reason_text(r), ctx);
  }
};
