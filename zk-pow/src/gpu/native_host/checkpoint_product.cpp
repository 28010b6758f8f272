#include <zk_pow/gpu/native_host.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace zk_pow::gpu::native_host {
namespace {

constexpr std::uint64_t kNoTile = ~std::uint64_t{0};

std::uint64_t tiles_m(const CheckpointOperands& op, const TileGrid& grid) {
  return grid.layout == TileLayout::Fragment ? (op.m / 16) * 8 : op.m / grid.h;
}

// Tile row of matrix row i, or kNoTile when no tile covers the row.
std::uint64_t tile_row(std::uint64_t i, const CheckpointOperands& op, const TileGrid& grid) {
  if (grid.layout == TileLayout::Fragment) {
    // Rows R and R+8 of each 16-row slab belong to tile row (R div 16)*8 + R mod 8.
    return i < (op.m / 16) * 16 ? (i / 16) * 8 + (i % 8) : kNoTile;
  }
  return i / grid.h < op.m / grid.h ? i / grid.h : kNoTile;
}

// Tile column of matrix column j, or kNoTile when no tile covers the column.
std::uint64_t tile_col(std::uint64_t j, const CheckpointOperands& op, const TileGrid& grid) {
  std::uint64_t tc = 0;
  if (grid.layout == TileLayout::Fragment) {
    // Columns X+8j and X+8j+1 of each 256-column block, X = (tc mod 4)*2.
    if (j >= (op.n / 256) * 256) return kNoTile;
    tc = (j / 256) * 4 + (j % 8) / 2;
  } else {
    tc = j / grid.w;
  }
  return tc < grid.tiles_n ? tc : kNoTile;
}

std::int32_t dot(const std::int8_t* a, const std::int8_t* b, std::uint64_t len) {
  std::int32_t sum = 0;
  for (std::uint64_t c = 0; c < len; ++c) sum += std::int32_t{a[c]} * std::int32_t{b[c]};
  return sum;
}

}  // namespace

void checkpoint_fingerprints(const CheckpointOperands& op, const TileGrid& grid, std::uint32_t* fingerprints) {
  if (op.m == 0 || op.n == 0 || op.rank == 0 || grid.h == 0 || grid.w == 0) return;
  const std::uint64_t checkpoints = op.gemm_k / op.rank;
  const std::uint64_t tile_count = tiles_m(op, grid) * grid.tiles_n;

  std::vector<std::uint64_t> col_tile(op.n);
  for (std::uint64_t j = 0; j < op.n; ++j) col_tile[j] = tile_col(j, op, grid);

  // One row of C at a time, through every checkpoint; each checkpoint's tile
  // XORs are gathered first and folded in checkpoint order at the end, so
  // memory stays at one row of C plus one word per tile and checkpoint. Sums
  // of a slice stay far inside 32 bits for the puzzle's value ranges; the
  // running C wraps as the device's accumulators do.
  std::vector<std::uint32_t> tile_xor(checkpoints * tile_count, 0);
  std::vector<std::uint32_t> c_row(op.n);
  for (std::uint64_t i = 0; i < op.m; ++i) {
    const std::uint64_t tr = tile_row(i, op, grid);
    if (tr == kNoTile) continue;
    std::fill(c_row.begin(), c_row.end(), 0U);
    const std::int8_t* a_row = op.a + i * op.lda;
    for (std::uint64_t q = 0; q < checkpoints; ++q) {
      const std::uint64_t k0 = q * op.rank;
      std::uint32_t* xors = tile_xor.data() + q * tile_count + tr * grid.tiles_n;
      for (std::uint64_t j = 0; j < op.n; ++j) {
        c_row[j] += static_cast<std::uint32_t>(dot(a_row + k0, op.bt + j * op.lda + k0, op.rank));
        if (col_tile[j] != kNoTile) xors[col_tile[j]] ^= c_row[j];
      }
    }
  }
  for (std::uint64_t q = 0; q < checkpoints; ++q) {
    for (std::uint64_t t = 0; t < tile_count; ++t) {
      std::uint32_t& slot = fingerprints[16 * t + q % 16];
      slot = std::rotl(slot, 13) ^ tile_xor[q * tile_count + t];
    }
  }
}

}  // namespace zk_pow::gpu::native_host
