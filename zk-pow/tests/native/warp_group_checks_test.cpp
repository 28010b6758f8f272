// The warp-group back-ends' host side without a GPU: each shape check prints
// its line, in order, and the persistent grids follow their formulas.

#include <quarn_cuda/kcheckpoint/warp_group_host.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace zk_pow::native_test {
namespace {

using namespace quarn_cuda::kcheckpoint;

// One shape or grid check: a label for failure traces, the call to make, and the exact text that
// call must print.
struct Case {
  const char* what;
  std::function<bool()> check;
  const char* message;  // the whole of standard error; empty: the check passes
};

// Runs each case in turn with standard error captured around the call alone. The captured text
// must equal the message exactly, and the result must be true just when the message is empty. So a
// refusal must both print its one line and return false, and a pass must print nothing at all.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    const bool ok = c.check();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(ok, std::string(c.message).empty());
  }
}

// Each refusing case breaks one rule that the passing case keeps, so the message shows which check
// fired. "tile before m" breaks both the tile rule and m%128 (100) and must still get the tile
// line, which fixes the tile check ahead of the m, n check. The grid case's 384 x 256 is reported
// as (3,2), and 3 is not a multiple of the cluster's 2.
TEST(WarpGroupChecks, WgmmaRefusesInOrder) {
  expect_cases({
      {"passes", [] { return wgmma_shape_ok(256, 256, 4096, 1024, 128, 128); }, ""},
      {"tile", [] { return wgmma_shape_ok(256, 256, 4096, 1024, 64, 128); },
       "hopper_wgmma: step-1 kernel requires h=w=128 (got h=64 w=128)\n"},
      {"tile before m", [] { return wgmma_shape_ok(100, 256, 4096, 1024, 16, 16); },
       "hopper_wgmma: step-1 kernel requires h=w=128 (got h=16 w=16)\n"},
      {"m", [] { return wgmma_shape_ok(200, 256, 4096, 1024, 128, 128); },
       "hopper_wgmma: m%128 and n%128 required (m=200 n=256)\n"},
      {"rank", [] { return wgmma_shape_ok(256, 256, 4096, 96, 128, 128); },
       "hopper_wgmma: rank%64 required (rank=96)\n"},
      {"gemm_k", [] { return wgmma_shape_ok(256, 256, 4000, 1024, 128, 128); },
       "hopper_wgmma: gemm_k%rank required (gemm_k=4000 rank=1024)\n"},
      {"odd grid", [] { return cluster_grid_ok("hopper_wgmma", 384, 256); },
       "hopper_wgmma: grid (3,2) must be a multiple of cluster (2,2)\n"},
  });
}

// Persistent accepts 64x128 but not 16x16; n = 320 fails %128, and gemm_k 2000 leaves 16 over a
// rank of 64. Torvex passes rank 64 but refuses 96, a multiple of 32 that does not go evenly with
// kTileK 128. It also refuses gemm_k 96 with rank 32, since 96 divides by 32 but not by 128. With
// lda 1024, a multiple of 16, the offset 8 is what the alignment line reports.
TEST(WarpGroupChecks, PersistentAndTorvexRefuseInOrder) {
  expect_cases({
      {"persistent passes", [] { return persistent_shape_ok(256, 512, 2048, 512, 64, 128); }, ""},
      {"persistent tile", [] { return persistent_shape_ok(256, 512, 2048, 512, 16, 16); },
       "hopper_persistent: requires h,w in {64,128} (got h=16 w=16)\n"},
      {"persistent m", [] { return persistent_shape_ok(256, 320, 2048, 512, 64, 64); },
       "hopper_persistent: m%128 and n%128 required (m=256 n=320)\n"},
      {"persistent rank", [] { return persistent_shape_ok(256, 512, 2048, 32, 64, 64); },
       "hopper_persistent: rank%64 required (rank=32)\n"},
      {"persistent gemm_k", [] { return persistent_shape_ok(256, 512, 2000, 64, 64, 64); },
       "hopper_persistent: gemm_k%rank required (gemm_k=2000 rank=64)\n"},
      {"persistent odd grid", [] { return cluster_grid_ok("hopper_persistent(cluster-stride)", 256, 384); },
       "hopper_persistent(cluster-stride): grid (2,3) must be a multiple of cluster (2,2)\n"},
      {"torvex passes with rank 64", [] { return torvex_shape_ok(256, 256, 1024, 64, 128, 128); }, ""},
      {"torvex tile", [] { return torvex_shape_ok(256, 256, 1024, 64, 128, 256); },
       "hopper_torvex: requires h,w in {64,128} (got h=128 w=256)\n"},
      {"torvex rank 48", [] { return torvex_shape_ok(256, 256, 1024, 48, 64, 64); },
       "hopper_torvex: rank%32 required (rank=48)\n"},
      {"torvex rank 96", [] { return torvex_shape_ok(256, 256, 1152, 96, 64, 64); },
       "hopper_torvex: rank and kTileK(128) must be commensurate (rank=96)\n"},
      {"torvex gemm_k", [] { return torvex_shape_ok(256, 256, 1000, 256, 64, 64); },
       "hopper_torvex: gemm_k%rank required (gemm_k=1000 rank=256)\n"},
      {"torvex gemm_k of 32", [] { return torvex_shape_ok(256, 256, 96, 32, 64, 64); },
       "hopper_torvex: gemm_k%kTileK(128) required (gemm_k=96)\n"},
      {"native rank", [] { return native_rank_ok(128); },
       "torvex_native: rank=128 unsupported (needs 256/512/1024)\n"},
      {"unaligned K window", [] { return operands_aligned("hopper_torvex", nullptr, nullptr, 1024, 8); },
       "hopper_torvex: operands must be 16-byte aligned (lda=1024 k_begin=8)\n"},
  });
}

// The nvcc units refuse a K without checkpoints; the cpu device's host entry
// points pass it on to their launch checks.
TEST(WarpGroupChecks, EmptyKRefusedOrPassedOn) {
  // Both 0 and -64 are multiples of 64, yet the default refuses them with the gemm_k%rank line, so
  // an empty or negative K is caught on its own and reported with that message. EmptyK::PassOn
  // lets such a K through, but as the last case shows, it still refuses a K of 1000 with rank 256.
  expect_cases({
      {"wgmma refuses", [] { return wgmma_shape_ok(256, 256, 0, 64, 128, 128); },
       "hopper_wgmma: gemm_k%rank required (gemm_k=0 rank=64)\n"},
      {"wgmma passes on", [] { return wgmma_shape_ok(256, 256, 0, 64, 128, 128, EmptyK::PassOn); }, ""},
      {"persistent refuses", [] { return persistent_shape_ok(256, 256, -64, 64, 64, 64); },
       "hopper_persistent: gemm_k%rank required (gemm_k=-64 rank=64)\n"},
      {"persistent passes on", [] { return persistent_shape_ok(256, 256, -64, 64, 64, 64, EmptyK::PassOn); }, ""},
      {"torvex refuses", [] { return torvex_shape_ok(256, 256, 0, 128, 64, 64); },
       "hopper_torvex: gemm_k%rank required (gemm_k=0 rank=128)\n"},
      {"torvex passes on", [] { return torvex_shape_ok(256, 256, 0, 128, 64, 64, EmptyK::PassOn); }, ""},
      {"torvex passes on only an empty K",
       [] { return torvex_shape_ok(256, 256, 1000, 256, 64, 64, EmptyK::PassOn); },
       "hopper_torvex: gemm_k%rank required (gemm_k=1000 rank=256)\n"},
  });
}

TEST(WarpGroupGrids, PersistentClustersAndNativeBlocks) {
  // 132 SMs, one block each, m = n = 8192.
  const PersistentGrid p = persistent_grid(132, 1, 8192, 8192);
  // The expected values fit 128 x 128 tiles in 2 x 2 clusters: 8192/128 = 64 each way gives 4096
  // tiles and 1024 cluster tiles. 132 SMs at 1 block each give 132 resident blocks, or 33
  // clusters, laid out as 2 x 66.
  EXPECT_EQ(p.tile_count, 4096);
  EXPECT_EQ(p.resident, 132);
  EXPECT_EQ(p.clusters, 33);
  EXPECT_EQ(p.cluster_count, 1024);
  EXPECT_EQ(p.grid_x, 2);
  EXPECT_EQ(p.grid_y, 66);
  // Fewer cluster tiles than resident clusters; fewer than four blocks.
  EXPECT_EQ(persistent_grid(132, 2, 256, 512).grid_y, 4);
  // Above, 256 x 512 is 2 x 4 = 8 tiles, or two cluster tiles, so grid_y is 4 (8 blocks) and not
  // one per each of the 264 resident blocks. Here 2 resident blocks still get one whole 2 x 2
  // cluster.
  EXPECT_EQ(persistent_grid(2, 1, 256, 256).grid_y, 2);

  // The values fit 128-row by 256-column block tiles: 1000 rows round up to 8 and 1000 columns to
  // 4, giving 32 tiles, and blocks is the smaller of that and the 132 resident blocks.
  const NativeGrid n = native_grid(132, 1, 1000, 1000);
  EXPECT_EQ(n.tiles_m, 8);
  EXPECT_EQ(n.tiles_nb, 4);
  EXPECT_EQ(n.total, 32);
  EXPECT_EQ(n.blocks, 32);
  // 2560/128 = 20 by 131072/256 = 512 gives 10240 tiles, so blocks stop at the 132 resident ones.
  EXPECT_EQ(native_grid(132, 1, 2560, 131072).blocks, 132);
}

}  // namespace
}  // namespace zk_pow::native_test
