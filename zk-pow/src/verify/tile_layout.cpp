/*
 * Reconstructs which tile a proof's row lists describe. Both the A rows and the B^T rows are
 * turned into offsets from their first entry. Those offsets must form periodic patterns, and must
 * match either the contiguous tiling (two runs from 0) or the fragment tiling. The resulting Shape
 * takes h and w from the list lengths. tile_number then maps the first row and column back to a
 * tile number, and confirms it by recomputing the origin with reference::tile_origin.
 */
#include "tile_layout.hpp"

#include <algorithm>
#include <vector>

namespace zk_pow::verify {
namespace {

using reference::Tiling;

// Offsets from the first element; the span of a pattern is far below 2^32.
quarn::Result<std::vector<std::uint32_t>> relative(std::span<const std::uint64_t> list, const char* what) {
  // Uses list.front(), so the list must be non-empty. For example, rows {40, 48} become {0, 8}.
  std::vector<std::uint32_t> out;
  out.reserve(list.size());
  for (const std::uint64_t value : list) {
    const std::uint64_t offset = value - list.front();
    // An offset above UINT32_MAX cannot be held as 32 bits and is refused.
    if (offset > UINT32_MAX) return quarn::Error::format("{} span more than 2^32 indices", what);
    out.push_back(static_cast<std::uint32_t>(offset));
  }
  return out;
}

bool is_run(std::span<const std::uint32_t> list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The offsets must be exactly 0, 1, ..., size-1.
    if (list[i] != i) return false;
  }
  return true;
}

// The offsets must be {0, 8}; the first offset is always 0.
bool is_fragment_rows(std::span<const std::uint32_t> rows) { return rows.size() == 2 && rows[1] == 8; }

bool is_fragment_cols(std::span<const std::uint32_t> cols) {
  if (cols.size() != 64) return false;
  for (std::uint32_t j = 0; j < 32; ++j) {
    // The offsets must be 0, 1, 8, 9, ..., 248, 249.
    if (cols[2 * j] != 8 * j || cols[2 * j + 1] != 8 * j + 1) return false;
  }
  return true;
}

}  // namespace

quarn::Result<TileLayout> tile_layout(std::span<const std::uint64_t> rows, std::span<const std::uint64_t> cols,
                                      std::uint64_t m, std::uint64_t n, std::uint64_t k, std::uint64_t rank) {
  QUARN_TRY(const auto rel_rows, relative(rows, "rows of A"));
  QUARN_TRY(const auto rel_cols, relative(cols, "rows of B^T"));
  TileLayout layout;
  QUARN_TRY(layout.rows_pattern,
            api::PeriodicPattern::from_list(rel_rows).context("rows of A are not a pattern"));
  QUARN_TRY(layout.cols_pattern,
            api::PeriodicPattern::from_list(rel_cols).context("rows of B^T are not a pattern"));
  // The tiling starts as Contiguous, with h and w equal to the two list lengths.
  layout.shape = reference::Shape{m, n, k, rank, rows.size(), cols.size(), Tiling::Contiguous};
  // The fragment lists are not runs, so no list can match both tilings.
  if (is_fragment_rows(rel_rows) && is_fragment_cols(rel_cols)) {
    layout.shape.tiling = Tiling::Fragment;
  } else if (!is_run(rel_rows) || !is_run(rel_cols)) {
    return quarn::Error::format("{} rows of A and {} rows of B^T are not the rows of a tile of either tiling",
                                rows.size(), cols.size());
  }
  return layout;
}

quarn::Result<std::uint64_t> tile_number(const reference::Shape& shape, std::uint64_t first_row,
                                         std::uint64_t first_col) {
  const std::uint64_t tiles_m = shape.tiles_m(), tiles_n = shape.tiles_n();
  auto not_a_tile = [&] {
    return quarn::Error::format("no tile of the {} tiling starts at row {}, column {} of {}x{}",
                                shape.tiling == Tiling::Fragment ? "fragment" : "contiguous", first_row, first_col,
                                shape.m, shape.n);
  };
  std::uint64_t tr = 0, tc = 0;
  if (shape.tiling == Tiling::Fragment) {
    // A fragment origin lies in the upper 8 rows of a 16-row band, at an even column within the
    // first 8 of a 256-column block. Example (17, 258): tr = 1*8+1 = 9 and tc = 1*4+1 = 5, which
    // inverts tile_origin.
    if (first_row % 16 >= 8 || first_col % 256 >= 8 || first_col % 2 != 0) return not_a_tile();
    tr = first_row / 16 * 8 + first_row % 16;
    tc = first_col / 256 * 4 + first_col % 256 / 2;
  } else {
    if (first_row % shape.h != 0 || first_col % shape.w != 0) return not_a_tile();
    tr = first_row / shape.h;
    tc = first_col / shape.w;
  }
  // An origin aligned to the grid can still lie past the last tile.
  if (tr >= tiles_m || tc >= tiles_n) return not_a_tile();
  // This guard keeps tr*tiles_n+tc from wrapping.
  if (tiles_n != 0 && tiles_m > UINT64_MAX / tiles_n) {
    return quarn::Error::format("{}x{} tiles are more than 2^64", tiles_m, tiles_n);
  }
  const std::uint64_t tile = tr * tiles_n + tc;
  // Recomputing the origin confirms that the tile starts exactly at the given row and column.
  if (reference::tile_origin(shape, tile) != reference::TileOrigin{first_row, first_col}) return not_a_tile();
  return tile;
}

}  // namespace zk_pow::verify
