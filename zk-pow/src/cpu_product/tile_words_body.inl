// The body of tile_words, compiled once per instruction set: each including
// unit wraps it in its own anonymous namespace and uses no library
// templates, so no instruction of a wider set leaks into shared code.

namespace {

using zk_pow::cpu_product::TileGrid;
using zk_pow::cpu_product::TileLayout;
using zk_pow::cpu_product::detail::BlockView;
using zk_pow::cpu_product::detail::TileWord;

// Sixteen words: one vector register where the unit's instruction set has
// 512-bit vectors, two or four narrower ones elsewhere.
typedef std::uint32_t Words16 __attribute__((vector_size(64)));

std::size_t tile_words_impl(const BlockView& b, const TileGrid& grid, std::uint32_t* colx, TileWord* out) {
  const std::size_t width = b.j1 - b.j0;
  std::size_t count = 0;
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
            out[count++] = {tr * grid.tiles_n + tc0 + pair, lanes[2 * pair] ^ lanes[2 * pair + 1]};
          }
        }
      }
    }
    return count;
  }

  for (std::uint64_t tr = b.i0 / grid.h; tr * grid.h < b.i1; ++tr) {
    const std::uint64_t r0 = tr * grid.h > b.i0 ? tr * grid.h : b.i0;
    const std::uint64_t r1 = tr * grid.h + grid.h < b.i1 ? tr * grid.h + grid.h : b.i1;
    // Sixteen columns at a time down the band's rows, in a register. Rows are
    // read up to a multiple of 16 columns: the block's panels are 64 wide.
    for (std::size_t j = 0; j < width; j += 16) {
      Words16 acc = {};
      for (std::uint64_t i = r0; i < r1; ++i) {
        Words16 v;
        __builtin_memcpy(&v, row(i) + j, sizeof v);
        acc ^= v - b.correction[i - b.i0];
      }
      __builtin_memcpy(colx + j, &acc, sizeof acc);
    }
    for (std::uint64_t tc = b.j0 / grid.w; tc * grid.w < b.j1 && tc < grid.tiles_n; ++tc) {
      const std::uint64_t c0 = tc * grid.w > b.j0 ? tc * grid.w : b.j0;
      const std::uint64_t c1 = tc * grid.w + grid.w < b.j1 ? tc * grid.w + grid.w : b.j1;
      std::uint32_t word = 0;
      for (std::uint64_t j = c0; j < c1; ++j) word ^= colx[j - b.j0];
      out[count++] = {tr * grid.tiles_n + tc, word};
    }
  }
  return count;
}

}  // namespace
