#pragma once
// The shape checks the warp-group K-checkpoint entry points share, with their
// messages: plain host code, so that the nvcc units and the cpu device's host
// versions of the entry points print the same lines.

#include <cstdio>

namespace quarn_cuda::kcheckpoint {

// hopper_persistent and hopper_torvex: the tile and the m, n checks.
inline bool warp_group_tiles_ok(const char* name, int m, int n, int h, int w) {
  const auto side_ok = [](int v) { return v == 64 || v == 128; };
  if (!side_ok(h) || !side_ok(w)) {
    std::fprintf(stderr, "%s: requires h,w in {64,128} (got h=%d w=%d)\n", name, h, w);
    return false;
  }
  if (128 % h != 0 || 128 % w != 0) {
    std::fprintf(stderr, "%s: h must divide %d, w must divide %d (got h=%d w=%d)\n", name, 128, 128, h, w);
    return false;
  }
  if (m <= 0 || n <= 0 || m % 128 != 0 || n % 128 != 0) {
    std::fprintf(stderr, "%s: m%%%d and n%%%d required (m=%d n=%d)\n", name, 128, 128, m, n);
    return false;
  }
  return true;
}

// The 2x2x1 clusters need an even number of 128 x 128 tiles both ways.
inline bool cluster_grid_ok(const char* prefix, int m, int n) {
  if ((m / 128) % 2 != 0 || (n / 128) % 2 != 0) {
    std::fprintf(stderr, "%s: grid (%d,%d) must be a multiple of cluster (%d,%d)\n", prefix, m / 128, n / 128, 2, 2);
    return false;
  }
  return true;
}

// What the gemm_k checks make of a K without checkpoints (gemm_k <= 0): the
// nvcc units refuse it; the cpu device's host entry points pass it on (there
// a negative K fails as a launch and an empty one folds nothing).
enum class EmptyK { Refuse, PassOn };

// hopper_wgmma, up to the gemm_k check.
inline bool wgmma_shape_ok(int m, int n, int gemm_k, int rank, int h, int w, EmptyK empty = EmptyK::Refuse) {
  if (h != 128 || w != 128) {
    std::fprintf(stderr, "hopper_wgmma: step-1 kernel requires h=w=128 (got h=%d w=%d)\n", h, w);
    return false;
  }
  if (m <= 0 || n <= 0 || m % 128 != 0 || n % 128 != 0) {
    std::fprintf(stderr, "hopper_wgmma: m%%128 and n%%128 required (m=%d n=%d)\n", m, n);
    return false;
  }
  if (rank <= 0 || rank % 64 != 0) {
    std::fprintf(stderr, "hopper_wgmma: rank%%%d required (rank=%d)\n", 64, rank);
    return false;
  }
  if ((empty == EmptyK::Refuse && gemm_k <= 0) || gemm_k % rank != 0) {
    std::fprintf(stderr, "hopper_wgmma: gemm_k%%rank required (gemm_k=%d rank=%d)\n", gemm_k, rank);
    return false;
  }
  return true;
}

inline bool persistent_shape_ok(int m, int n, int gemm_k, int rank, int h, int w, EmptyK empty = EmptyK::Refuse) {
  if (!warp_group_tiles_ok("hopper_persistent", m, n, h, w)) return false;
  if (rank <= 0 || rank % 64 != 0) {
    std::fprintf(stderr, "hopper_persistent: rank%%%d required (rank=%d)\n", 64, rank);
    return false;
  }
  if ((empty == EmptyK::Refuse && gemm_k <= 0) || gemm_k % rank != 0) {
    std::fprintf(stderr, "hopper_persistent: gemm_k%%rank required (gemm_k=%d rank=%d)\n", gemm_k, rank);
    return false;
  }
  return true;
}

inline constexpr int kTorvexTileK = 128;

inline bool torvex_shape_ok(int m, int n, int gemm_k, int rank, int h, int w, EmptyK empty = EmptyK::Refuse) {
  if (!warp_group_tiles_ok("hopper_torvex", m, n, h, w)) return false;
  if (rank <= 0 || rank % 32 != 0) {
    std::fprintf(stderr, "hopper_torvex: rank%%%d required (rank=%d)\n", 32, rank);
    return false;
  }
  if (kTorvexTileK % rank != 0 && rank % kTorvexTileK != 0) {
    std::fprintf(stderr, "hopper_torvex: rank and kTileK(%d) must be commensurate (rank=%d)\n", kTorvexTileK, rank);
    return false;
  }
  if ((empty == EmptyK::Refuse && gemm_k <= 0) || gemm_k % rank != 0) {
    std::fprintf(stderr, "hopper_torvex: gemm_k%%rank required (gemm_k=%d rank=%d)\n", gemm_k, rank);
    return false;
  }
  if (gemm_k % kTorvexTileK != 0) {
    std::fprintf(stderr, "hopper_torvex: gemm_k%%kTileK(%d) required (gemm_k=%d)\n", kTorvexTileK, gemm_k);
    return false;
  }
  return true;
}

}  // namespace quarn_cuda::kcheckpoint
