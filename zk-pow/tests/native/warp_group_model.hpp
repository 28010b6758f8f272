#pragma once
// The warp-group kernels' epilogues run on the emulated device over modelled
// consumer warp groups: each thread's accumulators hold C_q as the wgmma
// fragment layout places it, checkpoint after checkpoint.

#include <cstdint>
#include <vector>

namespace zk_pow::native_test {

enum class ModelEpilogue {
  Strip128,      // 128 x 128 block tiles, h and w in {64, 128} (wgmma, persistent, torvex)
  Native2x64,    // 128 x 256 block tiles, the fragment tiling
  Native16x16,   // 128 x 256 block tiles, 16x16 tiles
  NativeTiles64  // 128 x 256 block tiles, h and w in {64, 128}
};

struct ModelShape {
  int m = 0;
  int n = 0;
  int tiles_n = 0;
  int h = 0;
  int w = 0;
};

// c_q[q] is C after checkpoint q (m x n, row-major). Returns the fingerprint
// words of `tile_count` tiles, starting from zero.
std::vector<std::uint32_t> run_model(ModelEpilogue kind, const ModelShape& shape,
                                     const std::vector<std::vector<std::int32_t>>& c_q, std::size_t tile_count);

}  // namespace zk_pow::native_test
