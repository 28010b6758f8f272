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

}  // namespace quarn_cuda::kcheckpoint
