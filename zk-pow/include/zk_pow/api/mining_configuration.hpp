#pragma once
// The shape of one tile and of the common dimension, hashed into every job key.

#include "zk_pow/api/periodic_pattern.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace zk_pow::api {

struct MiningConfiguration {
  static constexpr std::size_t kWireLen = 52;

  PeriodicPattern rows_pattern;  // rows of A in one tile, relative to its first row
  PeriodicPattern cols_pattern;  // columns of C in one tile, relative to its first column
  std::uint32_t k = 0;
  std::uint16_t noise_rank = 0;  // also the checkpoint interval along k
  std::optional<std::pair<std::uint16_t, std::uint16_t>> aux_pair;  // carried, never interpreted

  std::array<std::uint8_t, kWireLen> to_bytes() const;

  friend bool operator==(const MiningConfiguration&, const MiningConfiguration&) = default;
};

}  // namespace zk_pow::api
