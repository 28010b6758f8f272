#pragma once
// The tile XORs of one cache-resident block of the running C at a checkpoint.

#include <zk_pow/cpu_product/checkpoint_product.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zk_pow::cpu_product::detail {

// Rows [i0, i1) and columns [j0, j1) of C, held as raw sums: element (i, j)
// is c[(i - i0) * ldc + (j - j0)] - correction[i - i0] (modulo 2^32). The
// block lies inside the covered part of C; a fragment block starts on a
// 16-row slab and a 256-column block and spans whole slabs.
struct BlockView {
  const std::int32_t* c = nullptr;
  std::size_t ldc = 0;
  const std::uint32_t* correction = nullptr;
  std::uint64_t i0 = 0, i1 = 0, j0 = 0, j1 = 0;
};

// Calls emit(tile, word) with the XOR of the block's elements of each tile
// it meets, once per tile.
template <class Emit>
void block_tile_words(const BlockView& b, const TileGrid& grid, std::vector<std::uint32_t>& scratch, Emit&& emit) {
  const std::size_t width = b.j1 - b.j0;
  scratch.assign(width, 0);
  std::uint32_t* colx = scratch.data();
  auto row = [&](std::uint64_t i) { return reinterpret_cast<const std::uint32_t*>(b.c + (i - b.i0) * b.ldc); };

  if (grid.layout == TileLayout::Fragment) {
    for (std::uint64_t slab = b.i0; slab < b.i1; slab += 16) {
      for (std::uint64_t r = 0; r < 8; ++r) {
        const std::uint32_t* top = row(slab + r);
        const std::uint32_t* bottom = row(slab + r + 8);
        const std::uint32_t ct = b.correction[slab + r - b.i0], cb = b.correction[slab + r + 8 - b.i0];
        for (std::size_t j = 0; j < width; ++j) colx[j] = (top[j] - ct) ^ (bottom[j] - cb);
        const std::uint64_t tr = (slab / 16) * 8 + r;
        for (std::size_t blk = 0; blk < width; blk += 256) {
          // Column j belongs to the tile of its pair (j % 8) / 2.
          std::uint32_t lanes[8] = {};
          for (std::size_t g = 0; g < 256; g += 8) {
            for (std::size_t l = 0; l < 8; ++l) lanes[l] ^= colx[blk + g + l];
          }
          const std::uint64_t tc0 = ((b.j0 + blk) / 256) * 4;
          for (std::uint64_t pair = 0; pair < 4 && tc0 + pair < grid.tiles_n; ++pair) {
            emit(tr * grid.tiles_n + tc0 + pair, lanes[2 * pair] ^ lanes[2 * pair + 1]);
          }
        }
      }
    }
    return;
  }

  for (std::uint64_t tr = b.i0 / grid.h; tr * grid.h < b.i1; ++tr) {
    const std::uint64_t r0 = tr * grid.h > b.i0 ? tr * grid.h : b.i0;
    const std::uint64_t r1 = tr * grid.h + grid.h < b.i1 ? tr * grid.h + grid.h : b.i1;
    std::fill(colx, colx + width, 0U);
    for (std::uint64_t i = r0; i < r1; ++i) {
      const std::uint32_t* src = row(i);
      const std::uint32_t corr = b.correction[i - b.i0];
      for (std::size_t j = 0; j < width; ++j) colx[j] ^= src[j] - corr;
    }
    for (std::uint64_t tc = b.j0 / grid.w; tc * grid.w < b.j1 && tc < grid.tiles_n; ++tc) {
      const std::uint64_t c0 = tc * grid.w > b.j0 ? tc * grid.w : b.j0;
      const std::uint64_t c1 = tc * grid.w + grid.w < b.j1 ? tc * grid.w + grid.w : b.j1;
      std::uint32_t word = 0;
      for (std::uint64_t j = c0; j < c1; ++j) word ^= colx[j - b.j0];
      emit(tr * grid.tiles_n + tc, word);
    }
  }
}

}  // namespace zk_pow::cpu_product::detail
