#pragma once
// The puzzle shape one GPU mines with.

#include <zk_pow/api/mining_configuration.hpp>

#include <quarn/error.hpp>

#include <cstddef>
#include <cstdint>

namespace kel_quarn_miner::config {

struct MatmulShape {
  std::size_t m = 0;          // rows of A
  std::size_t n = 0;          // columns of B
  std::size_t k = 0;          // common dimension
  std::size_t h = 0;          // fingerprint tile height: 2 or 16
  std::size_t w = 0;          // fingerprint tile width: 64 or 16
  std::int32_t cc_major = 0;  // 0 when the query failed
  std::int32_t cc_minor = 0;
  std::uint16_t noise_rank = 0;

  // The tile patterns: rows 0..h-1 and columns 0..w-1, except the 2×64
  // fragment tile of compute capability 9 (rows 0, 8; columns 8i and 8i+1).
  // Errors: "invalid rows_pattern: {}", "invalid cols_pattern: {}", and a k
  // that does not fit the configuration's 32 bits.
  quarn::Result<zk_pow::api::MiningConfiguration> to_mining_configuration() const;

  friend bool operator==(const MatmulShape&, const MatmulShape&) = default;
};

}  // namespace kel_quarn_miner::config
