#pragma once
// Host side of the warp-group K-checkpoint back-ends that needs no GPU: the
// shape checks with their messages, in order (warp_group_checks.hpp), the
// operands' alignment, and the persistent grids.

#include <quarn_cuda/kcheckpoint/warp_group_checks.hpp>
#include <quarn_cuda/kcheckpoint/warp_group_epilogue.cuh>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace quarn_cuda::kcheckpoint {

// TMA reads rows whose start and stride are multiples of 16 bytes; anything
// else would fault on the device and leave the context unusable.
inline bool operands_aligned(const char* name, const void* a, const void* bt, int lda, int k_begin) {
  const auto misaligned = [](const void* p) { return (reinterpret_cast<std::uintptr_t>(p) & 15u) != 0; };
  if (lda <= 0 || lda % 16 != 0 || k_begin < 0 || k_begin % 16 != 0 || misaligned(a) || misaligned(bt)) {
    std::fprintf(stderr, "%s: operands must be 16-byte aligned (lda=%d k_begin=%d)\n", name, lda, k_begin);
    return false;
  }
  return true;
}

// hopper_persistent: C clusters of 2 x 2 blocks stride over the K = (m/256)(n/256)
// cluster tiles; no more blocks than can be resident at once, nor than tiles.
struct PersistentGrid {
  int tile_count = 0;     // T = (m/128)(n/128)
  int cluster_count = 0;  // K
  int resident = 0;       // D = min(occupancy * SMs, T)
  int clusters = 0;       // C
  int grid_x = 2;
  int grid_y = 0;  // 2 C
};

inline PersistentGrid persistent_grid(int sms, int occupancy, int m, int n) {
  PersistentGrid g;
  g.tile_count = (m / 128) * (n / 128);
  g.cluster_count = (m / 256) * (n / 256);
  g.resident = std::min(std::max(occupancy, 1) * sms, g.tile_count);
  g.clusters = g.resident > 3 ? g.resident / 4 : 1;
  g.clusters = std::min(g.clusters, g.cluster_count);
  g.grid_y = 2 * g.clusters;
  return g;
}

// torvex_native: G blocks stride over the 128 x 256 block tiles.
struct NativeGrid {
  int tiles_m = 0;
  int tiles_nb = 0;
  int total = 0;
  int blocks = 0;  // G
};

inline NativeGrid native_grid(int sms, int occupancy, int m, int n) {
  NativeGrid g;
  g.tiles_m = (m + 127) / 128;
  g.tiles_nb = (n + 255) / 256;
  g.total = g.tiles_m * g.tiles_nb;
  g.blocks = std::max(1, std::min(std::max(occupancy, 1) * sms, g.total));
  return g;
}

inline bool native_rank_ok(int rank) {
  if (rank != 256 && rank != 512 && rank != 1024) {
    std::fprintf(stderr, "torvex_native: rank=%d unsupported (needs 256/512/1024)\n", rank);
    return false;
  }
  return true;
}

}  // namespace quarn_cuda::kcheckpoint
