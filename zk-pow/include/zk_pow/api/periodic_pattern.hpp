#pragma once
// A set of indices that is a nested arithmetic progression of at most three
// levels (level 0 innermost):
//   { stride0·i0 + stride1·i1 + stride2·i2 : i0 < count0, i1 < count1, i2 < count2 }
// stored in a canonical 6-byte form.

#include <quarn/error.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zk_pow::api {

struct PeriodicPattern {
  static constexpr std::size_t kWireLen = 6;

  // The single index 0.
  std::uint32_t stride0 = 1;
  std::uint32_t count0 = 1;
  std::uint32_t stride1 = 1;
  std::uint32_t count1 = 1;
  std::uint32_t stride2 = 1;
  std::uint32_t count2 = 1;

  // Decomposes a strictly ascending list starting at 0 into levels.
  static quarn::Result<PeriodicPattern> from_list(std::span<const std::uint32_t> indices);
  // Accepts only the canonical 6-byte form.
  static quarn::Result<PeriodicPattern> from_bytes(std::span<const std::uint8_t> bytes);

  // True when the 6-byte form reads back to exactly these numbers.
  bool is_valid() const;
  // Each ratio minus one, reduced to its low 8 bits. A pattern with a zero
  // stride or count has no meaningful form (is_valid is false for it).
  std::array<std::uint8_t, kWireLen> to_bytes() const;

  // count0·count1·count2 (exact for any valid pattern).
  std::uint64_t element_count() const;
  // The indices in ascending order (for a valid pattern).
  std::vector<std::uint32_t> indices() const;

  friend bool operator==(const PeriodicPattern&, const PeriodicPattern&) = default;
};

}  // namespace zk_pow::api
