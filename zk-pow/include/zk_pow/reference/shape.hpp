#pragma once
// The shape of one puzzle instance and the geometry of its tiles of C.

#include <quarn/error.hpp>

#include <cstdint>
#include <vector>

namespace zk_pow::reference {

enum class Tiling {
  Contiguous,  // h x w blocks of C
  Fragment,    // the 2x64 accumulator fragments of a 64x256 warp-group product
};

struct Shape {
  std::uint64_t m = 0;     // rows of A and C
  std::uint64_t n = 0;     // columns of B and C (rows of B transposed)
  std::uint64_t k = 0;     // common dimension
  std::uint64_t rank = 0;  // noise rank and checkpoint spacing
  std::uint64_t h = 0;     // tile height
  std::uint64_t w = 0;     // tile width
  Tiling tiling = Tiling::Contiguous;

  // Fragment tiles are counted per 16-row slab and 256-column block, rounded down.
  std::uint64_t tiles_m() const { return tiling == Tiling::Fragment ? (m / 16) * 8 : m / h; }
  std::uint64_t tiles_n() const { return tiling == Tiling::Fragment ? (n / 256) * 4 : n / w; }
  std::uint64_t tile_count() const { return tiles_m() * tiles_n(); }
  std::uint64_t checkpoint_count() const { return k / rank; }

  friend bool operator==(const Shape&, const Shape&) = default;
};

// Refuses shapes the puzzle is not defined for: zero sizes; m % h, n % w,
// k % rank (with the remainder in the message); a rank that is not a power of
// two in 32 ... 65536; a fragment tiling whose tile is not 2 x 64.
quarn::Result<void> check_shape(const Shape& shape);

// True when every element of C lies in exactly one tile (fragment tiling:
// m a multiple of 16 and n of 256; contiguous: always, given check_shape).
bool tiling_covers_product(const Shape& shape);

// First row and column of tile t: what the hit record reports.
struct TileOrigin {
  std::uint64_t row = 0;
  std::uint64_t col = 0;
  friend bool operator==(const TileOrigin&, const TileOrigin&) = default;
};
TileOrigin tile_origin(const Shape& shape, std::uint64_t tile);

// Tile t is every pair (row, col) of tile_rows x tile_cols. The lists are the
// rows of A and of B transposed that a proof of the tile opens, in proof order:
// contiguous R..R+h-1 and X..X+w-1; fragment R, R+8 and X+8j, X+8j+1 for j < 32.
std::vector<std::uint64_t> tile_rows(const Shape& shape, std::uint64_t tile);
std::vector<std::uint64_t> tile_cols(const Shape& shape, std::uint64_t tile);

}  // namespace zk_pow::reference
