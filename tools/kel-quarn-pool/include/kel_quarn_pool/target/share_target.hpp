#pragma once
// The share target a pool hands a miner so that shares arrive at a wanted
// rate. One attempt tests every tile of C; a tile hits when its digest is at
// most the bound T * tile_work (tile_work = h * w * (k - k mod rank)), which a
// uniform digest does with probability p = (T * tile_work + 1) / 2^256. The
// miner submits at most one hit per attempt, so
//   shares per attempt  q = 1 - (1 - p)^tiles,   tiles = (m / h) * (n / w),
// and for a wanted rate of R shares per minute at A attempts per second
//   q = min(1, R / (60 * A)),   p = 1 - (1 - q)^(1 / tiles),   T = p * 2^256 / tile_work.

#include <zk_pow/api/u256.hpp>
#include <zk_pow/reference/shape.hpp>

#include <quarn/error.hpp>

#include <cstdint>

namespace kel_quarn_pool::target {

using zk_pow::api::U256;

// The puzzle shape the miners mine, as the pool assumes it.
struct MinerShape {
  std::uint64_t m = 2560;
  std::uint64_t n = 131072;
  std::uint64_t k = 16384;
  std::uint64_t rank = 1024;
  std::uint64_t h = 16;
  std::uint64_t w = 16;

  std::uint64_t tile_count() const { return (m / h) * (n / w); }
  std::uint64_t tile_work() const { return h * w * (k - k % rank); }
  // The puzzle instance a miner of this shape mines: a 2x64 tile is only
  // mined on compute capability 9, in its fragment tiling.
  zk_pow::reference::Shape puzzle_shape() const {
    const bool fragment = h == 2 && w == 64;
    return {m, n, k, rank, h, w, fragment ? zk_pow::reference::Tiling::Fragment : zk_pow::reference::Tiling::Contiguous};
  }
  // Multiply-accumulates of one attempt: what a miner's hash rate counts.
  long double attempt_work() const {
    return static_cast<long double>(m) * static_cast<long double>(n) * static_cast<long double>(k - k % rank);
  }
};

// Errors for zero sizes, m not a multiple of h, n not a multiple of w, and k below rank.
quarn::Result<void> check_shape(const MinerShape& shape);

// T of the formula above, rounded down, at least 1 and at most 2^256 - 1.
// Preconditions: check_shape holds, both rates are positive.
U256 share_target(const MinerShape& shape, double shares_per_minute, double attempts_per_second);

// What a target gives: the inverse of share_target.
double expected_shares_per_minute(const MinerShape& shape, const U256& target, double attempts_per_second);

// A miner reports its hash rate in multiply-accumulates per second.
double attempts_per_second(const MinerShape& shape, double hashrate);

}  // namespace kel_quarn_pool::target
