#pragma once
// The tile XORs of one cache-resident block of the running C at a checkpoint.

#include <zk_pow/cpu_product/checkpoint_product.hpp>

#include <cstddef>
#include <cstdint>

namespace zk_pow::cpu_product::detail {

// Rows [i0, i1) and columns [j0, j1) of C, held as raw sums: element (i, j)
// is c[(i - i0) * ldc + (j - j0)] - correction[i - i0] (modulo 2^32). The
// block lies inside the covered part of C; a fragment block starts on a
// 16-row slab and a 256-column block and spans whole slabs. Rows may be
// read up to the next multiple of 16 columns (ldc allows it).
struct BlockView {
  const std::int32_t* c = nullptr;
  std::size_t ldc = 0;
  const std::uint32_t* correction = nullptr;
  std::uint64_t i0 = 0, i1 = 0, j0 = 0, j1 = 0;
};

struct TileWord {
  std::uint64_t tile;
  std::uint32_t word;
};

// Room tile_words needs in `scratch` (words) and `out` (entries) for a block.
// Scratch is rounded up to whole 16-word vectors.
std::size_t tile_words_scratch(const BlockView& b);
std::size_t tile_words_capacity(const BlockView& b, const TileGrid& grid);

// Writes the XOR of the block's elements of each tile it meets, once per
// tile, to out; returns how many. One build per instruction set, chosen
// with the panel kernel (the XORs over a block vectorise).
using TileWords = std::size_t (*)(const BlockView& b, const TileGrid& grid, std::uint32_t* scratch, TileWord* out);
std::size_t tile_words_portable(const BlockView& b, const TileGrid& grid, std::uint32_t* scratch, TileWord* out);
std::size_t tile_words_avx2(const BlockView& b, const TileGrid& grid, std::uint32_t* scratch, TileWord* out);
std::size_t tile_words_avx512(const BlockView& b, const TileGrid& grid, std::uint32_t* scratch, TileWord* out);

}  // namespace zk_pow::cpu_product::detail
