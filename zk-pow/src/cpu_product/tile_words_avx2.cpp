// Compiled with -mavx2; called only when the CPU has AVX2.
#include "tile_words.hpp"

#include "tile_words_body.inl"

namespace zk_pow::cpu_product::detail {

std::size_t tile_words_avx2(const BlockView& b, const TileGrid& grid, std::uint32_t* scratch, TileWord* out) {
  return tile_words_impl(b, grid, scratch, out);
}

}  // namespace zk_pow::cpu_product::detail
