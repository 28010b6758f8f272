#pragma once
// Which tile a proof's row lists describe: the tiling, the tile size and the
// patterns that the job's configuration holds, then the tile's number.

#include "zk_pow/api/periodic_pattern.hpp"
#include "zk_pow/reference/shape.hpp"

#include <quarn/error.hpp>

#include <cstdint>
#include <span>

namespace zk_pow::verify {

struct TileLayout {
  reference::Shape shape;  // the proof's m, n, k, rank with the tile's h, w and tiling
  api::PeriodicPattern rows_pattern;
  api::PeriodicPattern cols_pattern;
};

// The relative rows must form a tile of one of the two tilings: contiguous
// 0..h-1 with 0..w-1, or the fragment rows 0, 8 with columns 8j, 8j+1 (j < 32).
// Preconditions: both lists non-empty and strictly ascending.
quarn::Result<TileLayout> tile_layout(std::span<const std::uint64_t> rows, std::span<const std::uint64_t> cols,
                                      std::uint64_t m, std::uint64_t n, std::uint64_t k, std::uint64_t rank);

// The number of the tile that starts at (first_row, first_col), when such a
// tile exists. Precondition: check_shape(shape) holds.
quarn::Result<std::uint64_t> tile_number(const reference::Shape& shape, std::uint64_t first_row,
                                         std::uint64_t first_col);

}  // namespace zk_pow::verify
