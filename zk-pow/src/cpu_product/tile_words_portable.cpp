#include "tile_words.hpp"

#include "tile_words_body.inl"

namespace zk_pow::cpu_product::detail {

std::size_t tile_words_portable(const BlockView& b, const TileGrid& grid, std::uint32_t* scratch, TileWord* out) {
  return tile_words_impl(b, grid, scratch, out);
}

}  // namespace zk_pow::cpu_product::detail

namespace zk_pow::cpu_product::detail {

std::size_t tile_words_scratch(const BlockView& b) { return (b.j1 - b.j0 + 15) / 16 * 16; }

std::size_t tile_words_capacity(const BlockView& b, const TileGrid& grid) {
  const std::uint64_t rows = b.i1 - b.i0, cols = b.j1 - b.j0;
  if (grid.layout == TileLayout::Fragment) return (rows / 2) * ((cols + 255) / 256) * 4;
  // A block meets at most this many tile rows and columns, partial ones at both ends included.
  return (rows / grid.h + 2) * (cols / grid.w + 2);
}

}  // namespace zk_pow::cpu_product::detail
