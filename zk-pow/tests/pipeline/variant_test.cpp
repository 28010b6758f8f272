// The K-checkpoint variant table, its demotions and the start-up check of the
// fragment tiling.

#include "pipeline_rig.hpp"
#include "scoped_env.hpp"

#include <zk_pow/gpu/kcheckpoint_variant.hpp>

#include <zk_pow/gpu/device/cpu_device.hpp>
#include <zk_pow/gpu/device/forwarding_device.hpp>
#include <zk_pow/gpu/device/native_entry_points.hpp>
#include <zk_pow/gpu/kernels.hpp>

#include <quarn/log.hpp>

#include <spdlog/sinks/ostream_sink.h>
#include <gtest/gtest.h>

#include <sstream>

namespace zk_pow::pipeline_test {
namespace {

namespace kv = gpu::kcheckpoint_variant;

// One row: the override text (null means the variable is unset) and the variant index
// forced_variant should return, or nullopt for no override.
struct OverrideCase {
  const char* text;
  std::optional<std::uint32_t> choice;
};

class VariantOverride : public testing::TestWithParam<OverrideCase> {};

TEST_P(VariantOverride, IsTrimmedLowerCasedAndMatched) {
  // The variable is set or unset only for this test body and restored afterwards.
  ScopedEnv env{{"QUARN_GPU_KCHECKPOINT_VARIANT", GetParam().text}};
  EXPECT_EQ(kv::forced_variant(), GetParam().choice) << (GetParam().text ? GetParam().text : "(unset)");
}

// The rows show that surrounding spaces, tabs and newlines are trimmed, case is ignored, and
// several aliases map to each index 0 to 6. "auto", blank text, "sm_90" and a string containing a
// stray non-name byte all give nullopt.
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
  // The table shows that capability 9.0 picks 6 for the 16x16, 2x64 and 128x128 tiles but 2 for
  // 64x64 and 64x128. 8.6 and 7.5 pick 0, 8.9 picks 1, and an unknown 0.0 falls back to 0.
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

// Rows show variant 3 kept at 128x128 but demoted to 2 at 16x16. Variant 6 is kept at 2x64 with n
// 8192 but demoted at n 8320, at rank 128 and at tile 32x64. Variant 4 is demoted only by n 8320,
// and variant 5 at 256x64. Variants 0, 1 and 2 stay as given even with n 8320.
INSTANTIATE_TEST_SUITE_P(
    Table, VariantDemotion,
    testing::Values(DemoteCase{3, 16, 16, 8192, 1024, 2}, DemoteCase{3, 128, 128, 8192, 1024, 3},
                    DemoteCase{6, 2, 64, 8192, 1024, 6}, DemoteCase{6, 2, 64, 8320, 1024, 2},
                    DemoteCase{6, 16, 16, 8192, 128, 2}, DemoteCase{6, 2, 16, 8192, 512, 6},
                    DemoteCase{6, 32, 64, 8192, 512, 2}, DemoteCase{4, 64, 128, 8192, 1024, 4},
                    DemoteCase{4, 64, 128, 8320, 1024, 2}, DemoteCase{5, 128, 64, 8192, 64, 5},
                    DemoteCase{5, 256, 64, 8192, 64, 2}, DemoteCase{0, 2, 64, 8320, 32, 0},
                    DemoteCase{1, 16, 16, 8320, 2048, 1}, DemoteCase{2, 16, 16, 8320, 2048, 2}));

// On the 2x64 fragment tiling, select_variant follows each of the three overrides, but
// launch_variant stays 6 and the fused path is not refused.
TEST(VariantChoice, TheFragmentTilingAlwaysRunsTheNativeVariant) {
  const reference::Shape fragment{256, 256, 512, 256, 2, 64, reference::Tiling::Fragment};
  Rig rig({fragment, "9.0"});
  for (const auto& [forced, selected] :
       std::vector<std::pair<const char*, std::uint32_t>>{{"ampere", 0}, {"wgmma", 3}, {"native", 6}}) {
    ScopedEnv env{{"QUARN_GPU_KCHECKPOINT_VARIANT", forced}};
    EXPECT_EQ(kv::select_variant(rig.ctx()), selected) << forced;
    EXPECT_EQ(kv::launch_variant(rig.ctx()), 6u) << forced;
    EXPECT_FALSE(kv::fused_path_refusal(rig.ctx()));
  }
}

TEST(VariantChoice, ContextsOfEveryComputeCapabilityChooseTheirVariant) {
  // With the override unset the choice is automatic. A null capability leaves QUARN_CPU_CC unset
  // and gives 0 here, and 9.0 on 16x16 gives 6, as in the auto table.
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
  // No capability is given, so only the forced hopper and the 16x16 tile decide the refusal text.
  Rig rig({tile16});
  EXPECT_EQ(kv::fused_path_refusal(rig.ctx()), "variant hopper does not take the tile 16x16");
}

TEST(VariantChoice, StartUpPlansAreJudgedWithoutAContext) {
  ScopedEnv env{{"QUARN_GPU_KCHECKPOINT_VARIANT", nullptr}};
  // The values follow create's order of m, n, k, rank, h and w, then capability major and minor,
  // then a flag.
  const kv::PlanShape ampere{2560, 131072, 16384, 1024, 16, 16, 8, 6, false};
  const kv::PlanShape hopper{2560, 131072, 16384, 1024, 2, 64, 9, 0, true};
  EXPECT_FALSE(kv::fused_path_refusal(ampere));
  EXPECT_FALSE(kv::fused_path_refusal(hopper));
  EXPECT_EQ(kv::launch_variant(hopper), kv::kTorvexNative);
  auto rank2048 = ampere;
  rank2048.rank = 2048;
  // 2048/64 is 32, outside the allowed 1 to 16, so ampere refuses it.
  EXPECT_EQ(kv::fused_path_refusal(rank2048), "variant ampere does not take rank 2048 (rank/64 must be 1, 2, 4, 8 or 16)");
  auto odd_n = hopper;
  odd_n.n = 131200;  // an odd multiple of 128 demotes native to hopper
  EXPECT_EQ(kv::fused_path_refusal(odd_n), "variant hopper cannot compute the 2x64 fragment tiling");
}

// Records every warning of the variant choice while it lives.
class WarningLog {
 public:
  // Attaches a message-only sink ("%v") writing into out_, so text() returns the bare warning
  // lines.
  WarningLog() : logger_(quarn::log::get("zk_pow::gpu::kcheckpoint_variant")) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink_->set_pattern("%v");
    logger_->sinks().push_back(sink_);
  }
  // Pops the last sink, assuming no other sink was pushed to this logger while this object lived.
  ~WarningLog() { logger_->sinks().pop_back(); }
  std::string text() {
    // Flushes first so any buffered warning has reached out_ before it is read.
    logger_->flush();
    return out_.str();
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  // Declared before sink_, so out_ is destroyed after the sink that writes into it.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// One row: override text, capability, tile, the variant expected to launch, and the tail of the
// expected warning, or null for none.
struct ArchitectureCase {
  const char* forced;
  std::uint32_t cc_major, cc_minor;
  std::uint64_t h, w;
  std::uint32_t runs;
  const char* warning;  // null: none
};

class ForcedVariantArchitecture : public testing::TestWithParam<ArchitectureCase> {};

// Machine code for one generation does not load on another: a forced variant
// the GPU cannot run gives way to the GPU's own choice, with one warning.
TEST_P(ForcedVariantArchitecture, RunsOnlyCodeBuiltForTheGpu) {
  const auto& c = GetParam();
  ScopedEnv env{{"QUARN_GPU_KCHECKPOINT_VARIANT", c.forced}};
  static unsigned gpu = 100;  // a fresh ordinal per row: the warning is once per GPU, variant and capability
  // The last field is the ordinal; the first row uses 101.
  const kv::PlanShape plan{2560, 131072, 16384, 1024, c.h, c.w, c.cc_major, c.cc_minor, false, ++gpu};
  WarningLog log;
  EXPECT_EQ(kv::launch_variant(plan), c.runs);
  // The second call must log nothing new: expected holds at most one line.
  EXPECT_EQ(kv::launch_variant(plan), c.runs);
  const std::string expected =
      c.warning == nullptr ? "" : fmt::format("GPU {}: QUARN_GPU_KCHECKPOINT_VARIANT selects {}\n", gpu, c.warning);
  EXPECT_EQ(log.text(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ForcedVariantArchitecture,
    testing::Values(
        ArchitectureCase{"ada_v2", 8, 6, 16, 16, 0,
                         "ada_v2, whose code is for sm_89 GPUs only; this GPU has compute capability 8.6; using ampere"},
        ArchitectureCase{"native", 8, 6, 16, 16, 0,
                         "torvex_native, whose code is for sm_90a GPUs only; this GPU has compute capability 8.6; "
                         "using ampere"},
        ArchitectureCase{"wgmma", 8, 9, 128, 128, 1,
                         "hopper_wgmma, whose code is for sm_90a GPUs only; this GPU has compute capability 8.9; "
                         "using ada_v2"},
        ArchitectureCase{"hopper", 8, 9, 64, 64, 1,
                         "hopper, whose code is for sm_90 GPUs only; this GPU has compute capability 8.9; using "
                         "ada_v2"},
        ArchitectureCase{"ada", 9, 0, 16, 16, 6,
                         "ada_v2, whose code is for sm_89 GPUs only; this GPU has compute capability 9.0; using "
                         "torvex_native"},
        ArchitectureCase{"ampere", 8, 9, 16, 16, 0, nullptr},  // sm_86 code runs on 8.9
        ArchitectureCase{"ampere", 9, 0, 16, 16, 0, nullptr},  // and its PTX on 9.0
        ArchitectureCase{"ada", 8, 9, 16, 16, 1, nullptr}, ArchitectureCase{"native", 9, 0, 16, 16, 6, nullptr},
        ArchitectureCase{"torvex", 9, 0, 128, 128, 5, nullptr},
        ArchitectureCase{"native", 0, 0, 16, 16, 6, nullptr},  // capability unknown: honoured as asked
        ArchitectureCase{nullptr, 7, 5, 16, 16, 0, nullptr}));  // auto never warns

// The back-end table: which native entry point runs for each variant. Each
// spy entry records its variant and reports success without computing, so a
// swapped entry shows as the wrong name.
std::vector<std::string>& ran() {
  // Shared by every spy and cleared before each dispatch check.
  static std::vector<std::string> names;
  return names;
}

// One instantiation per variant index, each recording kVariantNames[Variant]; its parameters must
// match the table's function-pointer type.
template <std::uint32_t Variant>
bool spy_kcheckpoint(const std::int8_t*, const std::int8_t*, std::uint32_t*, int, int, int, int, int, int, int, int,
                     int, gpu::device::NativeStream) {
  ran().emplace_back(kv::kVariantNames[Variant]);
  return true;
}

bool spy_generic_kcheckpoint(const std::int8_t*, const std::int8_t*, std::uint32_t*, int, int, int, int, int, int, int,
                             int, int, gpu::device::NativeStream) {
  ran().emplace_back("cutlass_gemm_int8_kcheckpoint");
  return true;
}

// The native entry takes an extra uint32_t pointer, so it needs its own spy rather than the
// template.
bool spy_native_kcheckpoint(const std::int8_t*, const std::int8_t*, std::uint32_t*, std::uint32_t*, int, int, int, int,
                            int, int, int, int, int, gpu::device::NativeStream) {
  ran().emplace_back(kv::kVariantNames[kv::kTorvexNative]);
  return true;
}

class SpyNativesDevice final : public gpu::device::ForwardingDevice {
 public:
  SpyNativesDevice() : ForwardingDevice(std::make_shared<gpu::device::CpuDevice>()) {
    // Starts from the inner CPU device's table so entries not replaced below keep their CPU
    // versions.
    table_ = inner().natives();
    table_.cutlass_gemm_int8_kcheckpoint = &spy_generic_kcheckpoint;
    table_.cutlass_gemm_int8_kcheckpoint_ampere = &spy_kcheckpoint<kv::kAmpere>;
    table_.cutlass_gemm_int8_kcheckpoint_ada_v2 = &spy_kcheckpoint<kv::kAdaV2>;
    table_.cutlass_gemm_int8_kcheckpoint_hopper = &spy_kcheckpoint<kv::kHopper>;
    table_.cutlass_gemm_int8_kcheckpoint_hopper_wgmma = &spy_kcheckpoint<kv::kHopperWgmma>;
    table_.cutlass_gemm_int8_kcheckpoint_hopper_persistent = &spy_kcheckpoint<kv::kHopperPersistent>;
    table_.cutlass_gemm_int8_kcheckpoint_hopper_torvex = &spy_kcheckpoint<kv::kHopperTorvex>;
    table_.cutlass_gemm_int8_kcheckpoint_hopper_torvex_native = &spy_native_kcheckpoint;
  }
  // The context reads entry points through this override, so launches hit the spies.
  const gpu::device::NativeEntryPoints& natives() const override { return table_; }

 private:
  gpu::device::NativeEntryPoints table_;
};

TEST(VariantDispatch, EachVariantRunsItsOwnBackEnd) {
  struct Case {
    const char* forced;
    gpu::device::ComputeCapability cc;
    std::uint64_t tile;
    const char* backend;
  };
  // Both tile sizes with "native" reach torvex_native, and "auto" on 8.9 reaches ada_v2.
  for (const Case& c : {Case{"ampere", {8, 6}, 16, "ampere"}, Case{"ada_v2", {8, 9}, 16, "ada_v2"},
                        Case{"hopper", {9, 0}, 64, "hopper"}, Case{"wgmma", {9, 0}, 128, "hopper_wgmma"},
                        Case{"persistent", {9, 0}, 128, "hopper_persistent"},
                        Case{"torvex", {9, 0}, 128, "hopper_torvex"}, Case{"native", {9, 0}, 128, "torvex_native"},
                        Case{"native", {9, 0}, 16, "torvex_native"}, Case{"auto", {8, 9}, 16, "ada_v2"}}) {
    SCOPED_TRACE(c.forced);
    ScopedEnv env{{"QUARN_GPU_KCHECKPOINT_VARIANT", c.forced}};
    auto device = std::make_shared<SpyNativesDevice>();
    // The capability is passed to create directly rather than through QUARN_CPU_CC.
    auto ctx = gpu::GpuMinerContext::create(device, 0, 256, 256, 512, 256, c.tile, c.tile, c.cc);
    ASSERT_TRUE(ctx.ok()) << ctx.error().joined();
    // Cleared after create so that only the launch below is counted.
    ran().clear();
    ASSERT_TRUE(gpu::kernels::launch_int8_gemm_cutlass_kcheckpoint(**ctx));
    // Exactly one back end must run, and it must be this case's one.
    EXPECT_EQ(ran(), std::vector<std::string>{c.backend});
  }
}

TEST(FragmentPlan, NeedsANativeRankAndMultiplesOf256) {
  EXPECT_TRUE(kv::check_fragment_plan(0, 2560, 131072, 1024));
  EXPECT_TRUE(kv::check_fragment_plan(0, 256, 256, 256));
  // Each row fails one condition: rank 128 or 2048, m 1000 (3×256+232) or n 131200 (131072+128),
  // neither a multiple of 256.
  for (const auto& [m, n, rank] : std::vector<std::array<std::uint64_t, 3>>{
           {2560, 131072, 128}, {2560, 131072, 2048}, {1000, 1024, 1024}, {2560, 131200, 1024}}) {
    auto checked = kv::check_fragment_plan(3, m, n, rank);
    ASSERT_FALSE(checked);
    // The message names the ordinal given as the first argument, here 3.
    EXPECT_EQ(checked.error().message(),
              fmt::format("GPU 3: the 2x64 fragment tiling of compute capability 9 runs only on the torvex_native "
                          "K-checkpoint variant, which supports rank 256, 512 or 1024 with m and n multiples of 256 "
                          "(got m {}, n {}, rank {})",
                          m, n, rank));
  }
}

}  // namespace
}  // namespace zk_pow::pipeline_test
