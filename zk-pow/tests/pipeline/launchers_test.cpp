// Launchers: geometry, switches read at each call, error texts, and the
// slice-by-slice paths against the reference on random operands.

#include "pipeline_rig.hpp"
#include "scoped_env.hpp"

#include <zk_pow/gpu/kernels.hpp>
#include <zk_pow/reference/fingerprint.hpp>
#include <zk_pow/reference/keys.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace zk_pow::pipeline_test {
namespace {

namespace kernels = gpu::kernels;
using reference::Shape;
using reference::Tiling;

// The generator is seeded with a fixed value, so the same seed always yields the same operands.
// Values are uniform over [lo, hi] inclusive and cast to int8, so the bounds must lie within
// -128..127.
std::vector<std::int8_t> random_bytes(std::size_t count, std::uint32_t seed, int lo, int hi) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(lo, hi);
  std::vector<std::int8_t> out(count);
  for (auto& b : out) b = static_cast<std::int8_t>(dist(gen));
  return out;
}

// Walks the launch list newest first and returns the latest record for the kernel. If it was never
// launched it throws, which fails the calling test instead of returning a dangling reference.
const LaunchRecord& last(Rig& rig, const std::string& kernel) {
  for (auto it = rig.launches().rbegin(); it != rig.launches().rend(); ++it) {
    if (it->kernel == kernel) return *it;
  }
  throw std::runtime_error("not launched: " + kernel);
}

// Both resets launch the same kernel name. For this 256x256 shape, the full reset launches 256
// blocks in x and the light reset 16, so the grid shows which reset ran.
TEST(Launchers, FullAndLightResetsCoverTheirBuffers) {
  Rig rig({Shape{256, 256, 512, 128, 16, 16, Tiling::Contiguous}});
  ASSERT_TRUE(kernels::reset_buffers(rig.ctx()));
  EXPECT_EQ(last(rig, "reset_buffers_kernel").grid.x, 256U);
  ASSERT_TRUE(kernels::reset_buffers_light(rig.ctx()));
  EXPECT_EQ(last(rig, "reset_buffers_kernel").grid.x, 16U);
}

TEST(Launchers, ACountBeyond32BitsIsRefusedInsteadOfCut) {
  // 2^32 words of C: the emulated device maps them lazily.
  const Shape shape{65536, 65536, 64, 64, 16, 16, Tiling::Contiguous};
  // A 65536x65536 C has 2^32 elements, one more than a 32-bit count can hold. reset_buffers must
  // refuse with that number rather than truncate it. If the host cannot map buffers this large,
  // the rig constructor throws and the test is skipped.
  std::unique_ptr<Rig> rig;
  try {
    rig = std::make_unique<Rig>(RigShape{shape});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "cannot map the buffers here: " << e.what();
  }
  auto full = kernels::reset_buffers(rig->ctx());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "C of 4294967296 elements exceeds the kernels' 32-bit counts");
}

struct ThreadsCase {
  const char* value;
  unsigned threads;
};

class TileXor128Threads : public testing::TestWithParam<ThreadsCase> {};

// The thread count comes from QUARN_GPU_TILE_XOR_128_THREADS on each launch, because the variable
// is set after the rig is built and x4 is cleared so the plain vec4 kernel runs.
TEST_P(TileXor128Threads, AreReadAtEachCall) {
  Rig rig({Shape{256, 256, 256, 64, 128, 128, Tiling::Contiguous}});
  ScopedEnv env{{"QUARN_GPU_TILE_XOR_128_THREADS", GetParam().value}, {"QUARN_GPU_TILE_XOR_128_X4", nullptr}};
  ASSERT_TRUE(kernels::launch_tile_xor(rig.ctx(), 0));
  EXPECT_EQ(last(rig, "tile_xor_update_128x128_vec4_kernel").block.x, GetParam().threads);
}

// Unset gives 512, and 128, 1024 and "+256" are taken as given. 384, 2048, "-256", " 256" and
// "abc" all fall back to 512.
INSTANTIATE_TEST_SUITE_P(Values, TileXor128Threads,
                         testing::Values(ThreadsCase{nullptr, 512}, ThreadsCase{"128", 128}, ThreadsCase{"1024", 1024},
                                         ThreadsCase{"384", 512}, ThreadsCase{"2048", 512}, ThreadsCase{"+256", 256},
                                         ThreadsCase{"-256", 512}, ThreadsCase{" 256", 512}, ThreadsCase{"abc", 512}));

// A tail length of 24 is refused with "invalid tail_len" before any launch, while 16 is launched
// with 192 bytes of shared memory.
TEST(Launchers, TailNoiseRefusesATailLengthThatDoesNotDivideAChunk) {
  Rig rig({Shape{256, 128, 512, 128, 16, 16, Tiling::Contiguous}});
  auto refused = kernels::launch_noise_a_tail_fast(rig.ctx(), 0, 24);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid tail_len");
  EXPECT_TRUE(rig.launches().empty());
  EXPECT_TRUE(kernels::launch_noise_a_tail_fast(rig.ctx(), 0, 16));
  EXPECT_EQ(last(rig, "generate_noise_A_tail_fast_kernel").shared, 128U + 64U);
}

// With the experimental paths and strict mode off, each int8 gemm call falls back to the simple
// kernel at 128 threads and adds one to gemm_fallbacks, so two calls give 2. With strict mode on
// the call fails, but the counter still reaches 3, so the fallback is counted before the strict
// check refuses.
TEST(Launchers, TheSimpleProductCountsAFallbackPerCall) {
  Rig rig({Shape{256, 128, 512, 128, 16, 16, Tiling::Contiguous}});
  ScopedEnv env{{"QUARN_GPU_WMMA_EXPERIMENTAL", nullptr},
                {"QUARN_GPU_CUTLASS_EXPERIMENTAL", nullptr},
                {"QUARN_GPU_GEMM_STRICT", nullptr}};
  ASSERT_TRUE(kernels::launch_int8_gemm(rig.ctx(), 0));
  ASSERT_TRUE(kernels::launch_int8_gemm(rig.ctx(), 1));
  EXPECT_EQ(rig.ctx().job().gemm_fallbacks, 2U);
  EXPECT_EQ(last(rig, "int8_gemm_accumulate_kernel").block.x, 128U);

  env.set("QUARN_GPU_GEMM_STRICT", "1");
  auto strict = kernels::launch_int8_gemm(rig.ctx(), 2);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "cuBLASLt gemm failed and QUARN_GPU_GEMM_STRICT=1 is set");
  EXPECT_EQ(rig.ctx().job().gemm_fallbacks, 3U);
}

// One refusal: a shape, switch values applied before the rig is built, the launcher to call and
// the exact error text expected.
struct TextCase {
  Shape shape;
  std::vector<std::pair<const char*, const char*>> env;
  std::function<quarn::Result<void>(gpu::GpuMinerContext&)> launcher;
  const char* message;
};

class LauncherRefusals : public testing::TestWithParam<TextCase> {};

// The switches are set before the Rig is constructed, so the launcher sees them on its first call.
TEST_P(LauncherRefusals, SayWhy) {
  const auto& c = GetParam();
  ScopedEnv env;
  for (const auto& [name, value] : c.env) env.set(name, value);
  Rig rig({c.shape});
  auto result = c.launcher(rig.ctx());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), c.message);
}

const auto gemm0 = [](gpu::GpuMinerContext& ctx) { return kernels::launch_int8_gemm(ctx, 0); };
const auto kcheckpoint = [](gpu::GpuMinerContext& ctx) { return kernels::launch_int8_gemm_cutlass_kcheckpoint(ctx); };

// The WMMA cases fail on m=40 and then on rank 8. K-checkpoint fails on 32x32 tiles, on m=128, and
// on rank 32. With the variant unset, rank 2048 fails under ampere. A padded, mixed-case variant
// name fails under hopper.
INSTANTIATE_TEST_SUITE_P(
    Texts, LauncherRefusals,
    testing::Values(
        TextCase{Shape{40, 48, 64, 32, 8, 16, Tiling::Contiguous},
                 {{"QUARN_GPU_WMMA_EXPERIMENTAL", "1"}},
                 gemm0,
                 "WMMA experimental path requires m,n multiples of 16"},
        TextCase{Shape{48, 48, 64, 8, 16, 16, Tiling::Contiguous},
                 {{"QUARN_GPU_WMMA_EXPERIMENTAL", "1"}},
                 gemm0,
                 "WMMA experimental path requires rank multiple of 16"},
        TextCase{Shape{256, 128, 512, 128, 16, 16, Tiling::Contiguous},
                 {},
                 [](gpu::GpuMinerContext& ctx) { return kernels::launch_tile_xor_128x128_x4(ctx, 0); },
                 "x4 tile_xor requires h=w=128 and n%512=0"},
        TextCase{Shape{256, 128, 512, 128, 16, 16, Tiling::Contiguous},
                 {},
                 [](gpu::GpuMinerContext& ctx) { return kernels::launch_int8_gemm_cutlass_xor_128_overwrite(ctx, 0, true); },
                 "CUTLASS XOR 128 overwrite requires h=w=128, m%256=0, n%128=0"},
        TextCase{Shape{256, 128, 256, 64, 32, 32, Tiling::Contiguous},
                 {},
                 kcheckpoint,
                 "CUTLASS K-checkpoint requires tile 16x16 or h%64=0,w%64=0, plus m%256=0,n%128=0"},
        TextCase{Shape{128, 128, 256, 64, 16, 16, Tiling::Contiguous},
                 {},
                 kcheckpoint,
                 "CUTLASS K-checkpoint requires tile 16x16 or h%64=0,w%64=0, plus m%256=0,n%128=0"},
        TextCase{Shape{256, 128, 256, 32, 16, 16, Tiling::Contiguous},
                 {},
                 kcheckpoint,
                 "CUTLASS K-checkpoint requires rank%64=0"},
        TextCase{Shape{256, 128, 2048, 2048, 16, 16, Tiling::Contiguous},
                 {{"QUARN_GPU_KCHECKPOINT_VARIANT", nullptr}},
                 kcheckpoint,
                 "CUTLASS K-checkpoint gemm failed for variant ampere"},
        TextCase{Shape{256, 128, 512, 128, 16, 16, Tiling::Contiguous},
                 {{"QUARN_GPU_KCHECKPOINT_VARIANT", " Hopper_WGMMA "}},
                 kcheckpoint,
                 "CUTLASS K-checkpoint gemm failed for variant hopper"}));

// Random noisy operands through a slice-by-slice path, against the reference.
struct SliceCase {
  // name becomes the test's name. per_checkpoint is called once per checkpoint index. kernel must
  // appear among the launches for the case to count as covering its path.
  const char* name;
  Shape shape;
  std::vector<std::pair<const char*, const char*>> env;
  std::function<quarn::Result<void>(gpu::GpuMinerContext&, std::uint64_t)> per_checkpoint;
  const char* kernel;
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const SliceCase& c, std::ostream* os) { *os << c.name; }

class SlicePaths : public testing::TestWithParam<SliceCase> {};

// Random noisy A in [-127,127] and B^T in [-63,63] are written to the device and C is fully reset.
// Then every checkpoint slice is run. Each tile's 16 fingerprint words must match the reference,
// and the expected kernel must have been launched.
TEST_P(SlicePaths, FoldTheReferenceFingerprints) {
  const auto& c = GetParam();
  ScopedEnv env{{"QUARN_GPU_WMMA_EXPERIMENTAL", nullptr}, {"QUARN_GPU_CUTLASS_EXPERIMENTAL", nullptr},
                {"QUARN_GPU_GEMM_STRICT", nullptr}, {"QUARN_GPU_TILE_XOR_128_X4", nullptr}};
  for (const auto& [name, value] : c.env) env.set(name, value);
  Rig rig({c.shape});
  const auto a = random_bytes(c.shape.m * c.shape.k, 21, -127, 127);
  const auto bt = random_bytes(c.shape.n * c.shape.k, 22, -63, 63);
  rig.write(rig.ctx().buffers().a_noisy, a);
  rig.write(rig.ctx().buffers().bt_noisy, bt);
  ASSERT_TRUE(kernels::reset_buffers(rig.ctx()));
  for (std::uint64_t i = 0; i < c.shape.checkpoint_count(); ++i) ASSERT_TRUE(c.per_checkpoint(rig.ctx(), i));

  const auto expected = reference::attempt_fingerprints(a, bt, c.shape);
  const auto fingerprints = rig.read(rig.ctx().buffers().tile_fingerprints);
  for (std::size_t t = 0; t < expected.size(); ++t) {
    for (int s = 0; s < 16; ++s) ASSERT_EQ(fingerprints[16 * t + s], expected[t][s]) << "tile " << t;
  }
  const auto kernels_run = rig.kernel_names();
  EXPECT_NE(std::find(kernels_run.begin(), kernels_run.end(), c.kernel), kernels_run.end()) << c.kernel;
}

// Runs the product for slice i before the tile xor of the same slice, since the xor folds the C
// that the product just updated.
const auto simple_slices = [](gpu::GpuMinerContext& ctx, std::uint64_t i) -> quarn::Result<void> {
  QUARN_TRY_VOID(kernels::launch_int8_gemm(ctx, i));
  return kernels::launch_tile_xor(ctx, i);
};

// Shapes are chosen to steer the launchers. The 8x12 shape with 4x6 tiles gets the bytewise xor.
// Two cases use 128x128 tiles with and without x4. vec4_tile_xor_32_checkpoints has k/rank =
// 1024/32 = 32 checkpoints. The CUTLASS experimental switch still ends in the vec4 xor, and the
// generic CUTLASS xor with 64x64 tiles finishes through finalize_tile_xor_accum_kernel.
INSTANTIATE_TEST_SUITE_P(
    Paths, SlicePaths,
    testing::Values(
        SliceCase{"bytewise_tile_xor", Shape{8, 12, 256, 64, 4, 6, Tiling::Contiguous}, {}, simple_slices,
                  "tile_xor_update_kernel"},
        SliceCase{"vec4_tile_xor_32_checkpoints", Shape{32, 64, 1024, 32, 16, 16, Tiling::Contiguous}, {},
                  simple_slices, "tile_xor_update_vec4_kernel"},
        SliceCase{"tile_128_vec4", Shape{128, 256, 128, 64, 128, 128, Tiling::Contiguous}, {}, simple_slices,
                  "tile_xor_update_128x128_vec4_kernel"},
        SliceCase{"tile_128_vec4x4", Shape{128, 512, 128, 64, 128, 128, Tiling::Contiguous},
                  {{"QUARN_GPU_TILE_XOR_128_X4", "1"}}, simple_slices, "tile_xor_update_128x128_vec4x4_kernel"},
        SliceCase{"cutlass_slices", Shape{32, 64, 256, 64, 16, 16, Tiling::Contiguous},
                  {{"QUARN_GPU_CUTLASS_EXPERIMENTAL", "1"}}, simple_slices, "tile_xor_update_vec4_kernel"},
        SliceCase{"cutlass_xor_generic", Shape{128, 192, 256, 64, 64, 64, Tiling::Contiguous}, {},
                  [](gpu::GpuMinerContext& ctx, std::uint64_t i) { return kernels::launch_int8_gemm_cutlass_xor(ctx, i); },
                  "finalize_tile_xor_accum_kernel"}),
    [](const testing::TestParamInfo<SliceCase>& info) { return std::string(info.param.name); });

// The job key and B seed are set straight into the context, and random A goes into a_matrix.
// Hashing A must yield the reference A root, and the attempt key must equal the reference key
// built from the B seed and that root.
TEST(Launchers, TheCommitmentToADenseAEqualsTheChunkTreeRoot) {
  // Five chunks: the reduction passes 5, 3 and 2 nodes.
  const Shape shape{5, 16, 1024, 64, 1, 16, Tiling::Contiguous};
  Rig rig({shape});
  rig.ctx().job().job_key = reference::Key{7, 7, 7};
  rig.ctx().job().b_seed = reference::Key{9};
  const auto a = random_bytes(shape.m * shape.k, 23, -64, 64);
  rig.write(rig.ctx().buffers().a_matrix, a);
  ASSERT_TRUE(kernels::launch_hash_a(rig.ctx()));
  std::vector<std::uint8_t> root = rig.read(rig.ctx().buffers().a_root);
  const auto expected = reference::a_root(rig.ctx().job().job_key, a);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), root.begin()));
  std::vector<std::uint8_t> key = rig.read(rig.ctx().buffers().attempt_key);
  const auto expected_key = reference::attempt_key(rig.ctx().job().b_seed, expected);
  EXPECT_TRUE(std::equal(expected_key.begin(), expected_key.end(), key.begin()));
}

// Each round generates a sparse A, checks that only the first 1024 bytes may be nonzero, and
// compares the sparse root with the dense reference root of the same bytes. Seven chunks leave
// three cached zero-subtree values.
TEST(Launchers, TheSparsePrefixRootMatchesTheDenseRootOfTheSameA) {
  const Shape shape{7, 16, 1024, 64, 1, 16, Tiling::Contiguous};
  Rig rig({shape});
  rig.ctx().job().job_key = reference::Key{1, 2, 3};
  for (int round = 0; round < 2; ++round) {  // the second round uses the cached zero subtrees
    ASSERT_TRUE(kernels::launch_generate_a_sparse_prefix(rig.ctx(), 0xC0, 0x40));
    ASSERT_TRUE(kernels::launch_hash_a_sparse_prefix(rig.ctx()));
    const auto sparse_root = rig.read(rig.ctx().buffers().a_root);
    const auto a = rig.read(rig.ctx().buffers().a_matrix);
    EXPECT_TRUE(std::all_of(a.begin() + 1024, a.end(), [](std::int8_t v) { return v == 0; }));
    const auto expected = reference::a_root(rig.ctx().job().job_key, a);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sparse_root.begin())) << "round " << round;
  }
  EXPECT_EQ(rig.ctx().job().zero_tree_cache.chunk_count, 7U);
  EXPECT_EQ(rig.ctx().job().zero_tree_cache.values.size(), 3U);
}

}  // namespace
}  // namespace zk_pow::pipeline_test
