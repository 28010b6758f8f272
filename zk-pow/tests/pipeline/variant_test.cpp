// The K-checkpoint variant table, its demotions and the start-up check of the
// fragment tiling.

#include "pipeline_rig.hpp"
#include "scoped_env.hpp"

#include <zk_pow/gpu/kcheckpoint_variant.hpp>

#include <gtest/gtest.h>

namespace zk_pow::pipeline_test {
namespace {

namespace kv = gpu::kcheckpoint_variant;

struct OverrideCase {
  const char* text;
  std::optional<std::uint32_t> choice;
};

class VariantOverride : public testing::TestWithParam<OverrideCase> {};

TEST_P(VariantOverride, IsTrimmedLowerCasedAndMatched) {
  ScopedEnv env{{"QUARN_GPU_KCHECKPOINT_VARIANT", GetParam().text}};
  EXPECT_EQ(kv::forced_variant(), GetParam().choice) << (GetParam().text ? GetParam().text : "(unset)");
}

INSTANTIATE_TEST_SUITE_P(
    Table, VariantOverride,
    testing::Values(OverrideCase{nullptr, std::nullopt}, OverrideCase{"ampere", 0}, OverrideCase{"ada", 1},
                    OverrideCase{"v2", 1}, OverrideCase{"ADA_V2", 1}, OverrideCase{"hopper", 2},
                    OverrideCase{"h100", 2}, OverrideCase{"H200", 2}, OverrideCase{"sm90", 2},
                    OverrideCase{"wgmma", 3}, OverrideCase{"sm90a", 3}, OverrideCase{" Hopper_WGMMA ", 3},
                    OverrideCase{"persistent", 4}, OverrideCase{"hopper_persistent", 4}, OverrideCase{"torvex", 5},
                    OverrideCase{"hopper_torvex", 5}, OverrideCase{"\tnative\n", 6}, OverrideCase{"torvex_native", 6},
                    OverrideCase{"auto", std::nullopt}, OverrideCase{"  ", std::nullopt},
                    OverrideCase{"sm_90", std::nullopt}, OverrideCase{"nat\xff" "ive", std::nullopt}));

struct AutoCase {
  std::uint32_t major, minor;
  std::uint64_t h, w;
  std::uint32_t choice;
};

class VariantAuto : public testing::TestWithParam<AutoCase> {};

TEST_P(VariantAuto, FollowsTheComputeCapabilityAndTile) {
  const auto& c = GetParam();
  EXPECT_EQ(kv::auto_variant(c.major, c.minor, c.h, c.w), c.choice);
}

INSTANTIATE_TEST_SUITE_P(Table, VariantAuto,
                         testing::Values(AutoCase{9, 0, 16, 16, 6}, AutoCase{9, 0, 2, 64, 6},
                                         AutoCase{9, 0, 128, 128, 6}, AutoCase{9, 0, 64, 64, 2},
                                         AutoCase{9, 0, 64, 128, 2}, AutoCase{8, 6, 16, 16, 0},
                                         AutoCase{8, 9, 16, 16, 1}, AutoCase{7, 5, 16, 16, 0},
                                         AutoCase{0, 0, 2, 64, 0}));

struct DemoteCase {
  std::uint32_t variant;
  std::uint64_t h, w, n, rank;
  std::uint32_t result;
};

class VariantDemotion : public testing::TestWithParam<DemoteCase> {};

TEST_P(VariantDemotion, ReplacesUnusableChoicesWithHopper) {
  const auto& c = GetParam();
  EXPECT_EQ(kv::demote(c.variant, c.h, c.w, c.n, c.rank), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VariantDemotion,
    testing::Values(DemoteCase{3, 16, 16, 8192, 1024, 2}, DemoteCase{3, 128, 128, 8192, 1024, 3},
                    DemoteCase{6, 2, 64, 8192, 1024, 6}, DemoteCase{6, 2, 64, 8320, 1024, 2},
                    DemoteCase{6, 16, 16, 8192, 128, 2}, DemoteCase{6, 2, 16, 8192, 512, 6},
                    DemoteCase{6, 32, 64, 8192, 512, 2}, DemoteCase{4, 64, 128, 8192, 1024, 4},
                    DemoteCase{4, 64, 128, 8320, 1024, 2}, DemoteCase{5, 128, 64, 8192, 64, 5},
                    DemoteCase{5, 256, 64, 8192, 64, 2}, DemoteCase{0, 2, 64, 8320, 32, 0},
                    DemoteCase{1, 16, 16, 8320, 2048, 1}, DemoteCase{2, 16, 16, 8320, 2048, 2}));

TEST(VariantChoice, TheFragmentTilingAlwaysRunsTheNativeVariant) {
  const reference::Shape fragment{256, 256, 512, 256, 2, 64, reference::Tiling::Fragment};
  Rig rig({fragment, "9.0"});
  for (const char* forced : {"ampere", "wgmma", "native"}) {
    ScopedEnv env{{"QUARN_GPU_KCHECKPOINT_VARIANT", forced}};
    EXPECT_EQ(kv::select_variant(rig.ctx()), *kv::forced_variant());
    EXPECT_EQ(kv::launch_variant(rig.ctx()), kv::kTorvexNative) << forced;
    EXPECT_FALSE(kv::fused_path_refusal(rig.ctx()));
  }
}

TEST(VariantChoice, ContextsOfEveryComputeCapabilityChooseTheirVariant) {
  ScopedEnv env{{"QUARN_GPU_KCHECKPOINT_VARIANT", nullptr}};
  const reference::Shape tile16{256, 256, 512, 256, 16, 16, reference::Tiling::Contiguous};
  for (const auto& [cc, variant] : std::vector<std::pair<const char*, std::uint32_t>>{
           {nullptr, 0}, {"8.6", 0}, {"8.9", 1}, {"9.0", 6}, {"7.5", 0}}) {
    Rig rig({tile16, cc});
    EXPECT_EQ(kv::select_variant(rig.ctx()), variant) << (cc ? cc : "unset");
    EXPECT_FALSE(kv::fused_path_refusal(rig.ctx()));
  }
}

TEST(VariantChoice, AForcedVariantTheShapeRefusesTurnsTheFusedPathOff) {
  ScopedEnv env{{"QUARN_GPU_KCHECKPOINT_VARIANT", "hopper"}};
  const reference::Shape tile16{256, 128, 512, 128, 16, 16, reference::Tiling::Contiguous};
  Rig rig({tile16});
  EXPECT_EQ(kv::fused_path_refusal(rig.ctx()), "variant hopper does not take the tile 16x16");
}

TEST(VariantChoice, StartUpPlansAreJudgedWithoutAContext) {
  ScopedEnv env{{"QUARN_GPU_KCHECKPOINT_VARIANT", nullptr}};
  const kv::PlanShape ampere{2560, 131072, 16384, 1024, 16, 16, 8, 6, false};
  const kv::PlanShape hopper{2560, 131072, 16384, 1024, 2, 64, 9, 0, true};
  EXPECT_FALSE(kv::fused_path_refusal(ampere));
  EXPECT_FALSE(kv::fused_path_refusal(hopper));
  EXPECT_EQ(kv::launch_variant(hopper), kv::kTorvexNative);
  auto rank2048 = ampere;
  rank2048.rank = 2048;
  EXPECT_EQ(kv::fused_path_refusal(rank2048), "variant ampere does not take rank 2048 (rank/64 must be 1, 2, 4, 8 or 16)");
  auto odd_n = hopper;
  odd_n.n = 131200;  // an odd multiple of 128 demotes native to hopper
  EXPECT_EQ(kv::fused_path_refusal(odd_n), "variant hopper cannot compute the 2x64 fragment tiling");
}

TEST(FragmentPlan, NeedsANativeRankAndMultiplesOf256) {
  EXPECT_TRUE(kv::check_fragment_plan(0, 2560, 131072, 1024));
  EXPECT_TRUE(kv::check_fragment_plan(0, 256, 256, 256));
  for (const auto& [m, n, rank] : std::vector<std::array<std::uint64_t, 3>>{
           {2560, 131072, 128}, {2560, 131072, 2048}, {1000, 1024, 1024}, {2560, 131200, 1024}}) {
    auto checked = kv::check_fragment_plan(3, m, n, rank);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(),
              fmt::format("GPU3: the 2x64 fragment tiling of compute capability 9 runs only on the torvex_native "
                          "K-checkpoint variant, which supports rank 256, 512 or 1024 with m and n multiples of 256 "
                          "(got m {}, n {}, rank {})",
                          m, n, rank));
  }
}

}  // namespace
}  // namespace zk_pow::pipeline_test
