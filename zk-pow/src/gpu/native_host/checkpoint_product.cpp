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

// Tile of element (i, j), or kNoTile when no tile of the grid covers it.
std::uint64_t tile_of(std::uint64_t i, std::uint64_t j, const CheckpointOperands& op, const TileGrid& grid) {
  std::uint64_t tr = 0;
  std::uint64_t tc = 0;
  if (grid.layout == TileLayout::Fragment) {
    // Rows R and R+8 of a 16-row slab, columns X+8j and X+8j+1 of a 256-column block.
    if (i >= (op.m / 16) * 16 || j >= (op.n / 256) * 256) return kNoTile;
    tr = (i / 16) * 8 + (i % 8);
    tc = (j / 256) * 4 + (j % 8) / 2;
  } else {
    tr = i / grid.h;
    tc = j / grid.w;
    if (tr >= op.m / grid.h) return kNoTile;
  }
  if (tc >= grid.tiles_n) return kNoTile;
  return tr * grid.tiles_n + tc;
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

  std::vector<std::uint64_t> owner(op.m * op.n);
  for (std::uint64_t i = 0; i < op.m; ++i) {
    for (std::uint64_t j = 0; j < op.n; ++j) owner[i * op.n + j] = tile_of(i, j, op, grid);
  }

  // Sums of one slice stay far inside 32 bits for the puzzle's value ranges;
  // the running C wraps as the device's accumulators do.
  std::vector<std::uint32_t> c(op.m * op.n, 0);
  std::vector<std::uint32_t> tile_xor(tile_count);
  for (std::uint64_t q = 0; q < checkpoints; ++q) {
    const std::uint64_t k0 = q * op.rank;
    for (std::uint64_t i = 0; i < op.m; ++i) {
      const std::int8_t* a_row = op.a + i * op.lda + k0;
      for (std::uint64_t j = 0; j < op.n; ++j) {
        c[i * op.n + j] += static_cast<std::uint32_t>(dot(a_row, op.bt + j * op.lda + k0, op.rank));
      }
    }
    std::fill(tile_xor.begin(), tile_xor.end(), 0U);
    for (std::uint64_t e = 0; e < owner.size(); ++e) {
      if (owner[e] != kNoTile) tile_xor[owner[e]] ^= c[e];
    }
    for (std::uint64_t t = 0; t < tile_count; ++t) {
      std::uint32_t& slot = fingerprints[16 * t + q % 16];
      slot = std::rotl(slot, 13) ^ tile_xor[t];
    }
  }
}

}  // namespace zk_pow::gpu::native_host
