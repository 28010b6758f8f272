#include "kel_quarn_miner/config/matmul_shape.hpp"

#include <limits>
#include <vector>

namespace kel_quarn_miner::config {
namespace {

std::vector<std::uint32_t> iota(std::size_t len) {
  std::vector<std::uint32_t> out(len);
  for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<std::uint32_t>(i);
  return out;
}

}  // namespace

quarn::Result<zk_pow::api::MiningConfiguration> MatmulShape::to_mining_configuration() const {
  using zk_pow::api::PeriodicPattern;
  // The configuration carries k in 32 bits; a larger k would be hashed into
  // the job key as a different shape from the one mined, and every share
  // would fail verification.
  if (k > std::numeric_limits<std::uint32_t>::max()) {
    return quarn::Error::format("matrix k {} does not fit in 32 bits", k);
  }
  std::vector<std::uint32_t> rows, cols;
  if (h == 2 && w == 64 && cc_major == 9) {
    rows = {0, 8};
    for (std::uint32_t i = 0; i < 32; ++i) {
      cols.push_back(8 * i);
      cols.push_back(8 * i + 1);
    }
  } else {
    rows = iota(h);
    cols = iota(w);
  }
  auto rows_pattern = PeriodicPattern::from_list(rows);
  if (!rows_pattern) return quarn::Error::format("invalid rows_pattern: {}", rows_pattern.error().message());
  auto cols_pattern = PeriodicPattern::from_list(cols);
  if (!cols_pattern) return quarn::Error::format("invalid cols_pattern: {}", cols_pattern.error().message());

  zk_pow::api::MiningConfiguration config;
  config.rows_pattern = *rows_pattern;
  config.cols_pattern = *cols_pattern;
  config.k = static_cast<std::uint32_t>(k);
  config.noise_rank = noise_rank;
  return config;
}

}  // namespace kel_quarn_miner::config
