// An attempt's commitments, fingerprints and hit state equal the CPU
// reference's on every product path and under both tilings.

#include "pipeline_rig.hpp"
#include "scoped_env.hpp"

#include <zk_pow/ffi/mine_gpu_async2.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace zk_pow::pipeline_test {
namespace {

using ffi::mine_gpu_async2::AsyncGpuMiner2;
using ffi::mine_gpu_async2::PollOutcome;
using reference::Shape;
using reference::Tiling;

using EnvList = std::vector<std::pair<const char*, const char*>>;

// Fields are in the order m, n, k, rank, h, w, tiling, so kTile16 has 512/128 = 4 checkpoints.
// kRank32 and kRank2048 carry ranks the warp-MMA checks refuse (not a multiple of 64, and
// ckpt_iters 32), and kRank2048's K of 2048 is a single checkpoint.
const Shape kTile16{256, 128, 512, 128, 16, 16, Tiling::Contiguous};
const Shape kTile16Hopper{256, 256, 512, 256, 16, 16, Tiling::Contiguous};
const Shape kFragment{256, 256, 512, 256, 2, 64, Tiling::Fragment};
const Shape kTile128{256, 256, 256, 64, 128, 128, Tiling::Contiguous};
const Shape kRank32{256, 128, 256, 32, 16, 16, Tiling::Contiguous};
const Shape kRank2048{256, 128, 2048, 2048, 16, 16, Tiling::Contiguous};

// How the test gets A. Tail builds the miner in tail mode and asks the reference for the whole
// attempt, while Dense and SparsePrefix read A back from the device and hash that.
enum class AMode { Tail, Dense, SparsePrefix };

// One path to test: the rig's shape (with "9.0" added for the cc9 and wgmma cases), the switches
// to set, the kernel to look for and how A is obtained.
struct PathCase {
  const char* name;
  RigShape rig;
  EnvList env;
  const char* product_kernel;  // launched by the path, or null for the fused back-end
  AMode a_mode = AMode::Tail;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class AttemptPaths : public testing::TestWithParam<PathCase> {};

// Copies key.size() bytes from the front of the buffer, so the buffer must hold at least that many
// bytes; any extra bytes are ignored.
template <class T>
reference::Key as_key(const std::vector<T>& bytes) {
  reference::Key key{};
  std::memcpy(key.data(), bytes.data(), key.size());
  return key;
}

TEST_P(AttemptPaths, MatchTheReference) {
  const PathCase& c = GetParam();
  ScopedEnv env;
  // Every switch is cleared first, so only the case's own settings choose the path, whatever the
  // outer environment holds.
  for (const char* name : {"QUARN_GPU_KCHECKPOINT", "QUARN_GPU_KCHECKPOINT_VARIANT", "QUARN_GPU_DENSE_A",
                           "QUARN_GPU_TAIL_FAST_NOISE_A_DISABLE", "QUARN_GPU_TAIL_A_PATCH_FORCE",
                           "QUARN_GPU_RESET_C_FULL_FORCE", "QUARN_GPU_WMMA_EXPERIMENTAL",
                           "QUARN_GPU_CUTLASS_EXPERIMENTAL", "QUARN_GPU_CUTLASS_XOR_128"}) {
    env.set(name, nullptr);
  }
  for (const auto& [name, value] : c.env) env.set(name, value);

  Rig rig(c.rig);
  // Tail mode is on only for AMode::Tail.
  AsyncGpuMiner2 miner(rig.ctx(), c.a_mode == AMode::Tail);
  auto lane = miner.new_lane_state(0);
  const TestJob job = make_job(rig.shape(), 1, kHardNbits);
  // setup_job must succeed before any attempt; after it, the device's target_bound must equal the
  // context's job bound.
  ASSERT_TRUE(miner.setup_job(lane, job.header, job.configuration, true, kHardNbits));
  const auto bound = rig.ctx().job().bound;
  EXPECT_EQ(as_key(rig.read(rig.ctx().buffers().target_bound)), bound);

  // Two attempts, so a run over the state left by the first is checked too; the counter must reach
  // 2 at the end.
  for (std::uint64_t attempt = 0; attempt < 2; ++attempt) {
    // Cleared so that the kernel names checked below come from this attempt alone.
    rig.launches().clear();
    auto submitted = miner.submit_attempt(lane);
    ASSERT_TRUE(submitted) << submitted.error().joined();

    reference::AttemptOutcome expected;
    if (c.a_mode == AMode::Tail) {
      EXPECT_EQ(lane.tail_index, attempt);
      expected = reference_tail_attempt(rig.shape(), job, lane.lane_nonce, attempt, attempt, bound);
      // Only under these two switches is the device's A compared byte for byte with the reference
      // tail matrix; getenv sees the values the case set above.
      if (std::getenv("QUARN_GPU_TAIL_A_PATCH_FORCE") || std::getenv("QUARN_GPU_TAIL_FAST_NOISE_A_DISABLE")) {
        const auto values = reference::tail_values(job.job_key, lane.lane_nonce, attempt, 16);
        EXPECT_EQ(rig.read(rig.ctx().buffers().a_matrix),
                  reference::tail_matrix(rig.shape().m, rig.shape().k, 16, attempt, values));
      }
    } else {
      // Here the reference runs on the A the device produced, so these paths are checked from A
      // onward. SparsePrefix also requires every byte from 1024 on to be zero.
      const auto a = rig.read(rig.ctx().buffers().a_matrix);
      if (c.a_mode == AMode::SparsePrefix) {
        EXPECT_TRUE(std::all_of(a.begin() + 1024, a.end(), [](std::int8_t v) { return v == 0; }));
      }
      expected = reference_attempt(rig.shape(), job, a, bound);
    }
    EXPECT_EQ(as_key(rig.read(rig.ctx().buffers().a_root)), expected.a_root);
    EXPECT_EQ(as_key(rig.read(rig.ctx().buffers().attempt_key)), expected.attempt_key);

    const auto fingerprints = rig.read(rig.ctx().buffers().tile_fingerprints);
    // Checked with ASSERT so the loop below cannot read past the buffer, at 16 words per tile.
    ASSERT_EQ(fingerprints.size(), expected.fingerprints.size() * 16);
    for (std::size_t t = 0; t < expected.fingerprints.size(); ++t) {
      for (int s = 0; s < 16; ++s) {
        ASSERT_EQ(fingerprints[16 * t + s], expected.fingerprints[t][s]) << "attempt " << attempt << " tile " << t;
      }
    }
    // The first word of hit_flag must be 1 exactly when the reference finds any hit.
    EXPECT_EQ(rig.read(rig.ctx().buffers().hit_flag)[0], expected.hits.empty() ? 0 : 1);

    const auto kernels = rig.kernel_names();
    // Only presence is checked: the named kernel must be among this attempt's launches, and other
    // kernels may also run.
    if (c.product_kernel != nullptr) {
      EXPECT_NE(std::find(kernels.begin(), kernels.end(), c.product_kernel), kernels.end()) << c.product_kernel;
    }
    auto polled = miner.poll(lane);
    ASSERT_TRUE(polled);
    // Every attempt must poll as NoProof.
    EXPECT_EQ(polled->kind, PollOutcome::Kind::NoProof);
  }
  EXPECT_EQ(lane.attempt_counter, 2U);
}

// Test names come from PathCase::name, so the names must stay unique and valid as test names. In
// the fall-back cases (switch unset, or one of the two refused ranks), the expected kernels are
// those of the path the case names call full mode, even when QUARN_GPU_KCHECKPOINT is set.
INSTANTIATE_TEST_SUITE_P(
    EveryPath, AttemptPaths,
    testing::Values(
        PathCase{"kcheckpoint_16x16", {kTile16}, {{"QUARN_GPU_KCHECKPOINT", "1"}}, nullptr},
        PathCase{"kcheckpoint_2x64_cc9", {kFragment, "9.0"}, {{"QUARN_GPU_KCHECKPOINT", "1"}}, nullptr},
        PathCase{"kcheckpoint_16x16_cc9", {kTile16Hopper, "9.0"}, {{"QUARN_GPU_KCHECKPOINT", "1"}}, nullptr},
        PathCase{"kcheckpoint_128x128_wgmma",
                 {kTile128, "9.0"},
                 {{"QUARN_GPU_KCHECKPOINT", "1"}, {"QUARN_GPU_KCHECKPOINT_VARIANT", "wgmma"}},
                 nullptr},
        PathCase{"reset_full_force",
                 {kTile16},
                 {{"QUARN_GPU_KCHECKPOINT", "1"}, {"QUARN_GPU_RESET_C_FULL_FORCE", "1"}},
                 "int8_gemm_accumulate_kernel"},
        PathCase{"reset_full_force_2x64_cc9",
                 {kFragment, "9.0"},
                 {{"QUARN_GPU_KCHECKPOINT", "1"}, {"QUARN_GPU_RESET_C_FULL_FORCE", "1"}},
                 nullptr},
        PathCase{"tail_fast_noise_disabled",
                 {kTile16},
                 {{"QUARN_GPU_KCHECKPOINT", "1"}, {"QUARN_GPU_TAIL_FAST_NOISE_A_DISABLE", "1"}},
                 "generate_noise_A_fast_kernel"},
        PathCase{"tail_patch_forced",
                 {kTile16},
                 {{"QUARN_GPU_KCHECKPOINT", "1"}, {"QUARN_GPU_TAIL_A_PATCH_FORCE", "1"}},
                 "tail_a_patch_kernel"},
        PathCase{"tail_patch_forced_2x64_cc9",
                 {kFragment, "9.0"},
                 {{"QUARN_GPU_KCHECKPOINT", "1"}, {"QUARN_GPU_TAIL_A_PATCH_FORCE", "1"}},
                 "tail_a_patch_kernel"},
        PathCase{"switch_unset_falls_back_to_full_mode", {kTile16}, {}, "tile_xor_update_vec4_kernel"},
        PathCase{"rank_32_falls_back_to_full_mode",
                 {kRank32},
                 {{"QUARN_GPU_KCHECKPOINT", "1"}},
                 "int8_gemm_accumulate_kernel"},
        PathCase{"ampere_rank_2048_falls_back_to_full_mode",
                 {kRank2048},
                 {{"QUARN_GPU_KCHECKPOINT", "1"}},
                 "int8_gemm_accumulate_kernel"},
        PathCase{"wmma_experimental",
                 {kTile16},
                 {{"QUARN_GPU_WMMA_EXPERIMENTAL", "1"}},
                 "int8_wmma_gemm_accumulate_kernel"},
        PathCase{"cutlass_experimental", {kTile16}, {{"QUARN_GPU_CUTLASS_EXPERIMENTAL", "1"}}, "tile_xor_update_vec4_kernel"},
        PathCase{"cutlass_xor_128_light", {kTile128}, {{"QUARN_GPU_CUTLASS_XOR_128", "1"}}, nullptr},
        PathCase{"cutlass_xor_128_full",
                 {kTile128},
                 {{"QUARN_GPU_CUTLASS_XOR_128", "1"}, {"QUARN_GPU_RESET_C_FULL_FORCE", "1"}},
                 nullptr},
        PathCase{"dense_a",
                 {kTile16},
                 {{"QUARN_GPU_KCHECKPOINT", "1"}, {"QUARN_GPU_DENSE_A", "1"}},
                 "hash_a_reduce_kernel",
                 AMode::Dense},
        PathCase{"dense_a_2x64_cc9",
                 {kFragment, "9.0"},
                 {{"QUARN_GPU_KCHECKPOINT", "1"}, {"QUARN_GPU_DENSE_A", "1"}},
                 "generate_A_kernel",
                 AMode::Dense},
        PathCase{"sparse_prefix",
                 {kTile16},
                 {{"QUARN_GPU_KCHECKPOINT", "1"}},
                 "generate_A_prefix_kernel",
                 AMode::SparsePrefix}),
    [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zk_pow::pipeline_test
