#pragma once
// Where the XOR epilogues of the CUTLASS slice products put their words.

#include <quarn_cuda/kcheckpoint/fold.cuh>

#include <cstddef>
#include <cstdint>

namespace quarn_cuda::kcheckpoint {

// EpilogueVisitorXor: a 64x64 block of C starting at (row0, col0) counts
// towards one tile of the per-tile accumulator (h and w multiples of 64).
QUARN_KC_HD_INLINE std::size_t xor_accumulator_word(int row0, int col0, int h, int w, int tiles_n) {
  return static_cast<std::size_t>(tiles_n) * static_cast<std::size_t>(row0 / h) + static_cast<std::size_t>(col0 / w);
}

// EpilogueVisitorXor128: block (x, y) of the 256x128 grid holds two 128x128
// tiles stacked vertically, t and t + tiles_n with t = 2 x tiles_n + y. A tile
// that does not lie wholly inside the m x n product (a shape the 128x128 path
// is not meant for) has no word.
struct Xor128Tiles {
  std::size_t upper = 0;
  std::size_t lower = 0;
  bool has_upper = false;
  bool has_lower = false;
};

QUARN_KC_HD_INLINE Xor128Tiles xor128_tiles(unsigned x, unsigned y, int m, int n, int tiles_n) {
  Xor128Tiles t;
  t.upper = 2u * static_cast<std::size_t>(x) * static_cast<std::size_t>(tiles_n) + y;
  t.lower = t.upper + static_cast<std::size_t>(tiles_n);
  const long long row0 = 256ll * x;
  const bool column_inside = static_cast<int>(y) < tiles_n && 128ll * (y + 1) <= n;
  t.has_upper = column_inside && row0 + 128 <= m;
  t.has_lower = column_inside && row0 + 256 <= m;
  return t;
}

}  // namespace quarn_cuda::kcheckpoint
