/*
 * Validates a tiled matrix-product shape and maps a tile number to the rows and columns of the
 * product it covers, under either the contiguous tiling or the fragment tiling. check_shape
 * rejects zero sizes, tile sizes that do not divide the matrix, a bad noise rank, and fragment
 * tiles other than 2x64. tile_origin numbers tiles row by row, tiles_n() to a row, and tile_rows
 * and tile_cols expand an origin into explicit index lists. Under the fragment tiling these lists
 * are strided, not runs.
 */
#include "zk_pow/reference/shape.hpp"

#include "require.hpp"

#include <bit>

namespace zk_pow::reference {
namespace {

// The message reports the nonzero remainder, so for m=100 and h=16 it reads "(4 vs 0)".
quarn::Result<void> check_divides(const char* condition, std::uint64_t value, std::uint64_t divisor) {
  const std::uint64_t remainder = value % divisor;
  if (remainder != 0) return quarn::Error::format("Condition failed: `{}` ({} vs 0)", condition, remainder);
  return {};
}

}  // namespace

quarn::Result<void> check_shape(const Shape& s) {
  // The zero check must come first, because check_divides would otherwise take a remainder by h, w
  // or rank equal to zero.
  if (s.m == 0 || s.n == 0 || s.k == 0 || s.rank == 0 || s.h == 0 || s.w == 0) {
    return quarn::Error::format("matrix shape has a zero dimension (m={}, n={}, k={}, rank={}, tile={}x{})", s.m,
                                s.n, s.k, s.rank, s.h, s.w);
  }
  QUARN_TRY_VOID(check_divides("m % h == 0", s.m, s.h));
  QUARN_TRY_VOID(check_divides("n % w == 0", s.n, s.w));
  QUARN_TRY_VOID(check_divides("k % rank == 0", s.k, s.rank));
  // Pair masks need a power of two, the left factor at least one 32-byte
  // group, and the pair tables hold 16-bit indices.
  if (!std::has_single_bit(s.rank) || s.rank < 32 || s.rank > 65536) {
    return quarn::Error::format("noise rank {} is not a power of two from 32 to 65536", s.rank);
  }
  // Fragment tiles have a fixed geometry: rows r and r+8, and columns 8j and 8j+1 from the origin.
  if (s.tiling == Tiling::Fragment && (s.h != 2 || s.w != 64)) {
    return quarn::Error::format("the fragment tiling needs 2x64 tiles, not {}x{}", s.h, s.w);
  }
  return {};
}

bool tiling_covers_product(const Shape& s) {
  // Fragment tiles pack into 16x256 blocks, 8 tile rows by 4 tile columns, whatever h and w say.
  // So m must be a multiple of 16 and n a multiple of 256 for the tiles to cover the product.
  if (s.tiling == Tiling::Fragment) return s.m % 16 == 0 && s.n % 256 == 0;
  return s.m % s.h == 0 && s.n % s.w == 0;
}

TileOrigin tile_origin(const Shape& s, std::uint64_t tile) {
  // Throws std::invalid_argument through require.
  require(tile < s.tile_count(), "tile number out of range");
  const std::uint64_t tr = tile / s.tiles_n();
  const std::uint64_t tc = tile % s.tiles_n();
  // Example with tr=9 and tc=5: row (9/8)*16+1=17 and column (5/4)*256+(5%4)*2=258. That tile
  // covers rows 17 and 25, and columns 258, 259, 266, 267 up to 506, 507.
  if (s.tiling == Tiling::Fragment) return {(tr / 8) * 16 + tr % 8, (tc / 4) * 256 + (tc % 4) * 2};
  return {tr * s.h, tc * s.w};
}

std::vector<std::uint64_t> tile_rows(const Shape& s, std::uint64_t tile) {
  const TileOrigin origin = tile_origin(s, tile);
  // The two fragment rows lie 8 apart in the same 16-row band.
  if (s.tiling == Tiling::Fragment) return {origin.row, origin.row + 8};
  std::vector<std::uint64_t> rows;
  for (std::uint64_t r = 0; r < s.h; ++r) rows.push_back(origin.row + r);
  return rows;
}

std::vector<std::uint64_t> tile_cols(const Shape& s, std::uint64_t tile) {
  const TileOrigin origin = tile_origin(s, tile);
  std::vector<std::uint64_t> cols;
  if (s.tiling == Tiling::Fragment) {
    // The four fragment tiles of a 256-column block start at offsets 0, 2, 4 and 6. Between them
    // they fill every column 8j+0 through 8j+7.
    for (std::uint64_t j = 0; j < 32; ++j) {
      cols.push_back(origin.col + 8 * j);
      cols.push_back(origin.col + 8 * j + 1);
    }
    return cols;
  }
  for (std::uint64_t c = 0; c < s.w; ++c) cols.push_back(origin.col + c);
  return cols;
}

}  // namespace zk_pow::reference
