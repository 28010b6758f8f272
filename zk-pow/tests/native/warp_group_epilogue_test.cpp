// The warp-group kernels' fingerprint epilogues on modelled accumulator
// fragments give the reference fingerprints for every tiling they handle.

#include "reference_fingerprints.hpp"
#include "warp_group_model.hpp"

#include <zk_pow/reference/fingerprint.hpp>
#include <zk_pow/reference/product.hpp>

#include <gtest/gtest.h>

#include <string>

namespace zk_pow::native_test {
namespace {

// One modelled epilogue run: kind picks the epilogue, m x n is the product and h x w the
// fingerprint tile. Only the 2x64 case overrides the tiling.
struct Case {
  const char* what;
  ModelEpilogue kind;
  std::uint64_t m, n, h, w;
  reference::Tiling tiling = reference::Tiling::Contiguous;
};

// C after each checkpoint and the reference's fingerprints, for Q = 17 (slot
// 0 folds a second checkpoint) on two block tiles each way.
TEST(WarpGroupEpilogues, FoldTheReferenceFingerprints) {
  // Strip128 runs on 256 x 256 (two 128-wide blocks each way) for every h, w pair from {64, 128};
  // the native kinds run on 256 x 512 (two 256-wide blocks).
  const Case cases[] = {
      {"128x128 tiles", ModelEpilogue::Strip128, 256, 256, 128, 128},
      {"64x64 tiles", ModelEpilogue::Strip128, 256, 256, 64, 64},
      {"64x128 tiles", ModelEpilogue::Strip128, 256, 256, 64, 128},
      {"128x64 tiles", ModelEpilogue::Strip128, 256, 256, 128, 64},
      {"native 2x64 fragments", ModelEpilogue::Native2x64, 256, 512, 2, 64, reference::Tiling::Fragment},
      {"native 16x16", ModelEpilogue::Native16x16, 256, 512, 16, 16},
      {"native 64x64", ModelEpilogue::NativeTiles64, 256, 512, 64, 64},
      {"native 128x64", ModelEpilogue::NativeTiles64, 256, 512, 128, 64},
      {"native 64x128", ModelEpilogue::NativeTiles64, 256, 512, 64, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A K of 32 x 17 with rank 32 gives the 17 checkpoints.
    const Operands op = make_operands(c.m, c.n, 32 * 17, 32, 77, 0, 0, c.m - 32);
    reference::Shape shape{.m = c.m, .n = c.n, .k = op.gemm_k, .rank = 32, .h = c.h, .w = c.w, .tiling = c.tiling};
    std::vector<std::vector<std::int32_t>> c_q;
    std::vector<reference::Fingerprint> expected(shape.tile_count(), reference::Fingerprint{});
    // The callback sees C once per checkpoint, in order, so c_q[q] ends up as C after checkpoint
    // q, as run_model expects. Each tile's expected fingerprint folds that tile's XOR under q,
    // starting from zero as the model's buffer does.
    reference::checkpoint_products(op.a, op.bt, shape, [&](std::uint64_t q, std::span<const std::int32_t> product) {
      c_q.emplace_back(product.begin(), product.end());
      for (std::uint64_t t = 0; t < expected.size(); ++t) reference::fold(expected[t], q, reference::tile_xor(product, shape, t));
    });
    std::vector<std::uint32_t> words;
    // Flattened in tile order to match run_model, which returns 16 words per tile.
    for (const auto& f : expected) words.insert(words.end(), f.begin(), f.end());
    // tiles_n is taken from the reference shape so that the model numbers tiles the same way.
    const ModelShape model{static_cast<int>(c.m), static_cast<int>(c.n), static_cast<int>(shape.tiles_n()),
                           static_cast<int>(c.h), static_cast<int>(c.w)};
    EXPECT_EQ(run_model(c.kind, model, c_q, shape.tile_count()), words);
  }
}

}  // namespace
}  // namespace zk_pow::native_test
