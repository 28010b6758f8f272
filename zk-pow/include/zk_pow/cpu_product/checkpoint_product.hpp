#pragma once
// The fused K-checkpoint product on the CPU: C = a_noisy * bt_noisyᵀ in
// wrapping 32-bit integers, where after every `rank` steps of the common
// dimension each tile's XOR of the running C is folded into that tile's
// fingerprint, F[t][q % 16] = rotl32(F[t][q % 16], 13) ^ T_q(t). C lives only
// in cache-sized blocks; it is never stored whole.

#include <zk_pow/cpu_product/isa.hpp>
#include <zk_pow/cpu_product/packed_rhs.hpp>

#include <cstdint>

namespace zk_pow::cpu_product {

enum class TileLayout {
  Contiguous,  // h x w blocks of C
  Fragment,    // 2 x 64 accumulator fragments of a 64 x 256 warp-group product
};

// Tile t = tr * tiles_n + tc. Contiguous: rows tr*h .. tr*h+h-1 for
// tr < m / h, columns tc*w .. tc*w+w-1 (below n) for tc < tiles_n.
// Fragment (h and w ignored): rows R and R+8, R = (tr/8)*16 + tr%8, columns
// X + 8j and X + 8j + 1 for j < 32, X = (tc/4)*256 + (tc%4)*2, within the
// whole 16-row slabs and 256-column blocks of C. Elements that no tile
// covers do not affect any fingerprint.
struct TileGrid {
  std::uint64_t h = 0;
  std::uint64_t w = 0;
  std::uint64_t tiles_n = 0;
  TileLayout layout = TileLayout::Contiguous;
};

// Folds checkpoints 0 .. bt.checkpoints()-1 into fingerprints (16 words per
// tile, updated in place; an attempt starts from zeros). a_noisy has at
// least bt.checkpoints() * bt.rank() columns. Throws std::invalid_argument
// when isa is not supported here (see isa_supported).
void checkpoint_fingerprints(Operand a_noisy, const PackedRhs& bt_noisy, const TileGrid& grid,
                             std::uint32_t* fingerprints, Isa isa = best_isa());

// The same with an unpacked bt_noisy (n x k rows of stride bt.ld). Its
// packing is kept in a process-wide PackedRhsCache, so a caller that passes
// the same operand on every attempt of a job packs it once per job.
void checkpoint_fingerprints(Operand a_noisy, Operand bt_noisy, std::uint64_t k, std::uint64_t rank,
                             const TileGrid& grid, std::uint32_t* fingerprints, Isa isa = best_isa());

}  // namespace zk_pow::cpu_product
