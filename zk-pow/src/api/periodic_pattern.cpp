/*
 * Converts between a sorted index list, a three-level periodic form where each index is stride0*i0
 * + stride1*i1 + stride2*i2, and a byte encoding of each level's count and stride multiplier minus
 * one. from_list peels periods off the list, from_bytes accepts only canonical encodings within
 * the span limit, and to_bytes writes them. is_valid encodes and then decodes, so from_list keeps
 * only level sets that survive that round trip.
 */
#include "zk_pow/api/periodic_pattern.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>

namespace zk_pow::api {
namespace {

constexpr std::uint64_t kMaxSpan = std::uint64_t{1} << 24;

struct Level {
  std::uint64_t stride;
  std::uint64_t count;
};

// The smallest period p of list[0, len) with list[p + i] == list[i] + list[p];
// none when the prefix is not periodic.
std::optional<std::size_t> find_period(std::span<const std::uint32_t> list, std::size_t len) {
  // Only divisors of len are tried, smallest first: for 0, 1, 4, 5 with len 4, p = 1 fails at
  // list[2] (4, not 2) and p = 2 passes with step 4.
  for (std::size_t p = 1; p < len; ++p) {
    if (len % p != 0) continue;
    const std::uint64_t step = list[p];
    bool fits = true;
    for (std::size_t i = 0; i + p < len && fits; ++i) fits = list[p + i] == list[i] + step;
    if (fits) return p;
  }
  return std::nullopt;
}

}  // namespace

quarn::Result<PeriodicPattern> PeriodicPattern::from_list(std::span<const std::uint32_t> indices) {
  if (indices.empty()) return quarn::Error("Pattern cannot be empty");
  // Comparing neighbours with greater_equal finds any pair that is not strictly increasing, so
  // both disorder and duplicates fail here.
  if (std::adjacent_find(indices.begin(), indices.end(), std::greater_equal<>()) != indices.end()) {
    return quarn::Error("Pattern must be sorted and have no duplicates");
  }
  if (indices.front() != 0) return quarn::Error("Pattern must start at 0");

  std::vector<Level> levels;  // outermost first
  // Each pass records stride list[period] and count len / period, then continues on the first
  // period entries; 0, 1, 4, 5 yields (4, 2) and then (1, 2).
  for (std::size_t len = indices.size(); len > 1;) {
    auto period = find_period(indices, len);
    if (!period) return quarn::Error("Pattern is not periodic");
    levels.push_back({indices[*period], len / *period});
    len = *period;
  }
  if (levels.size() > 3) return quarn::Error("Pattern needs more than three levels");

  // Level 0 becomes the innermost; missing outer levels get count 1 and the span of the level
  // below as stride, the form from_bytes builds for an unused level.
  std::reverse(levels.begin(), levels.end());
  if (levels.empty()) levels.push_back({1, 1});
  while (levels.size() < 3) levels.push_back({levels.back().stride * levels.back().count, 1});

  // Numbers beyond 32 bits cannot have a canonical form anyway.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  for (const Level& l : levels) {
    if (l.stride > kMax || l.count > kMax) return quarn::Error("Constructed pattern is not valid");
  }
  PeriodicPattern p;
  p.stride0 = static_cast<std::uint32_t>(levels[0].stride);
  p.count0 = static_cast<std::uint32_t>(levels[0].count);
  p.stride1 = static_cast<std::uint32_t>(levels[1].stride);
  p.count1 = static_cast<std::uint32_t>(levels[1].count);
  p.stride2 = static_cast<std::uint32_t>(levels[2].stride);
  p.count2 = static_cast<std::uint32_t>(levels[2].count);
  if (!p.is_valid()) return quarn::Error("Constructed pattern is not valid");
  return p;
}

quarn::Result<PeriodicPattern> PeriodicPattern::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kWireLen) return quarn::Error::format("Expected {} bytes, got {}", kWireLen, bytes.size());
  const std::uint64_t b0 = bytes[0], b1 = bytes[1], b2 = bytes[2], b3 = bytes[3], b4 = bytes[4], b5 = bytes[5];
  const quarn::Error non_canonical("Using non-canonical representation");
  const quarn::Error broken_stride("A single stride must not be broken");
  const quarn::Error too_long("Pattern must have period <= 2^24");

  bool level1_trivial = false;
  // b1 and b3 are count0 - 1 and count1 - 1, and a count-1 level must have zero bytes. A
  // nontrivial level 1 with b2 == 0 would continue level 0's stride.
  if (b1 == 0) {
    if (b0 != 0 || b2 != 0 || b3 != 0) return non_canonical;
    level1_trivial = true;
  } else if (b3 == 0) {
    if (b2 != 0) return non_canonical;
    level1_trivial = true;
  } else if (b2 == 0) {
    return broken_stride;
  }

  // span1 equals stride1 * count1: bytes 0, 1, 1, 1 give stride0 1, count0 2, stride1 4, count1 2,
  // span 8, indices 0, 1, 4, 5.
  const std::uint64_t span1 = (b0 + 1) * (b1 + 1) * (b2 + 1) * (b3 + 1);
  if (span1 > kMaxSpan) return too_long;

  if (b5 > 0) {
    if (level1_trivial) return non_canonical;
    if (b4 == 0 && span1 != 1) return broken_stride;
  } else if (b4 != 0) {
    return non_canonical;
  }
  if (span1 * (b4 + 1) * (b5 + 1) > kMaxSpan) return too_long;

  PeriodicPattern p;
  p.stride0 = static_cast<std::uint32_t>(b0 + 1);
  p.count0 = static_cast<std::uint32_t>(b1 + 1);
  p.stride1 = static_cast<std::uint32_t>(p.stride0 * p.count0 * (b2 + 1));
  p.count1 = static_cast<std::uint32_t>(b3 + 1);
  p.stride2 = static_cast<std::uint32_t>(p.stride1 * p.count1 * (b4 + 1));
  p.count2 = static_cast<std::uint32_t>(b5 + 1);
  return p;
}

std::array<std::uint8_t, PeriodicPattern::kWireLen> PeriodicPattern::to_bytes() const {
  // low8_minus_one keeps only the low byte of value - 1, so out-of-range fields encode to bytes
  // that decode differently, which is_valid detects; ratio guards a zero divisor.
  auto ratio = [](std::uint64_t num, std::uint64_t den) { return den == 0 ? 0 : num / den; };
  auto low8_minus_one = [](std::uint64_t v) { return static_cast<std::uint8_t>(v - 1); };
  return {
      low8_minus_one(stride0),
      low8_minus_one(count0),
      low8_minus_one(ratio(stride1, std::uint64_t{stride0} * count0)),
      low8_minus_one(count1),
      low8_minus_one(ratio(stride2, std::uint64_t{stride1} * count1)),
      low8_minus_one(count2),
  };
}

bool PeriodicPattern::is_valid() const {
  auto back = from_bytes(to_bytes());
  return back.ok() && *back == *this;
}

std::uint64_t PeriodicPattern::element_count() const { return std::uint64_t{count0} * count1 * count2; }

std::vector<std::uint32_t> PeriodicPattern::indices() const {
  std::vector<std::uint32_t> out;
  out.reserve(element_count());
  for (std::uint32_t i2 = 0; i2 < count2; ++i2) {
    for (std::uint32_t i1 = 0; i1 < count1; ++i1) {
      for (std::uint32_t i0 = 0; i0 < count0; ++i0) out.push_back(stride0 * i0 + stride1 * i1 + stride2 * i2);
    }
  }
  return out;
}

}  // namespace zk_pow::api
