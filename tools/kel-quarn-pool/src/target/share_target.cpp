/*
 * Converts a wanted share rate into a 256-bit share target and back. Both directions model one
 * attempt as tile_count tiles, each hitting with chance p = target·tile_work/2^256, so an attempt
 * yields a share with chance q = 1−(1−p)^tiles. check_shape validates the sizes these formulas
 * divide by.
 */
#include "kel_quarn_pool/target/share_target.hpp"

#include <algorithm>
#include <cmath>

namespace kel_quarn_pool::target {
namespace {

// floor(x * 2^256) for 0 <= x, saturating at 2^256 - 1.
U256 scale_to_u256(long double x) {
  // Written as !(x > 0) so that NaN also returns 0.
  if (!(x > 0)) return 0;
  int exponent = 0;
  const long double fraction = std::frexp(x, &exponent);  // x = fraction * 2^exponent, fraction in [0.5, 1)
  // An exponent of 1 or more means x ≥ 1, so x·2^256 saturates.
  if (exponent >= 1) return zk_pow::api::kU256Max;
  // The fraction lies in [0.5, 1), so fraction·2^64 lies in [2^63, 2^64) and fits in 64 bits.
  // Example: x = 0.5 gives mantissa 2^63, shift 192 and result 2^255.
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 64));
  const int shift = exponent + 256 - 64;  // x * 2^256 = mantissa * 2^shift
  if (shift >= 0) return U256(mantissa) << shift;
  // At shift ≤ −64 the whole 64-bit mantissa is shifted out, so the result is below 1.
  if (shift <= -64) return 0;
  return U256(mantissa) >> -shift;
}

}  // namespace

quarn::Result<void> check_shape(const MinerShape& s) {
  if (s.m == 0 || s.n == 0 || s.k == 0 || s.rank == 0 || s.h == 0 || s.w == 0) {
    return quarn::Error("every size of the shape must be positive");
  }
  if (s.m % s.h != 0) return quarn::Error::format("m {} is not a multiple of the tile height {}", s.m, s.h);
  if (s.n % s.w != 0) return quarn::Error::format("n {} is not a multiple of the tile width {}", s.n, s.w);
  if (s.k < s.rank) return quarn::Error::format("k {} is below the noise rank {}", s.k, s.rank);
  return quarn::ok();
}

U256 share_target(const MinerShape& shape, double shares_per_minute, double attempts_per_second) {
  // q is shares per attempt, e.g. 6 per minute at 1 attempt/s gives 0.1; it is capped at 1.
  const long double q = std::min<long double>(1.0L, shares_per_minute / (60.0L * attempts_per_second));
  if (q >= 1.0L) return zk_pow::api::kU256Max;
  const long double tiles = static_cast<long double>(shape.tile_count());
  // This solves p = 1−(1−q)^(1/tiles), using log1p and expm1 to keep precision when q is tiny.
  const long double p = -std::expm1(std::log1p(-q) / tiles);
  const U256 target = scale_to_u256(p / static_cast<long double>(shape.tile_work()));
  // A target of 1 instead of 0 keeps some share reachable.
  return target == 0 ? U256(1) : target;
}

double expected_shares_per_minute(const MinerShape& shape, const U256& target, double attempts_per_second) {
  const U256 work = shape.tile_work();
  // The product saturates at the maximum instead of overflowing.
  const U256 bound = target > zk_pow::api::kU256Max / work ? zk_pow::api::kU256Max : target * work;
  const long double p = std::ldexp(bound.convert_to<long double>(), -256);
  const long double q = -std::expm1(static_cast<long double>(shape.tile_count()) * std::log1p(-std::min(p, 1.0L)));
  return static_cast<double>(q * 60.0L * attempts_per_second);
}

double attempts_per_second(const MinerShape& shape, double hashrate) {
  return static_cast<double>(hashrate / shape.attempt_work());
}

}  // namespace kel_quarn_pool::target
