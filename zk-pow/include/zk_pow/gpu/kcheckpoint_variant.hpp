#pragma once
// Which of the seven fused K-checkpoint back-ends runs: a first choice from
// QUARN_GPU_KCHECKPOINT_VARIANT or from the compute capability and the tile,
// then the launcher's demotions for shapes a choice cannot use. Also the
// decision whether the fused product can run a context's shape at all.

#include <zk_pow/gpu/context.hpp>

#include <quarn/error.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zk_pow::gpu::kcheckpoint_variant {

inline constexpr std::uint32_t kAmpere = 0;
inline constexpr std::uint32_t kAdaV2 = 1;
inline constexpr std::uint32_t kHopper = 2;
inline constexpr std::uint32_t kHopperWgmma = 3;
inline constexpr std::uint32_t kHopperPersistent = 4;
inline constexpr std::uint32_t kHopperTorvex = 5;
inline constexpr std::uint32_t kTorvexNative = 6;

// Log and error texts of the variants, by index.
inline constexpr std::array<std::string_view, 7> kVariantNames = {
    "ampere", "ada_v2", "hopper", "hopper_wgmma", "hopper_persistent", "hopper_torvex", "torvex_native"};

// The choice QUARN_GPU_KCHECKPOINT_VARIANT forces (trimmed, ASCII lower-cased),
// or nothing for auto: unset, not UTF-8, "auto", empty, or unrecognised (the
// last with a warning, once per distinct text).
std::optional<std::uint32_t> forced_variant();

// The device's own choice: cc 9 takes torvex_native for the 16x16, 2x64 and
// 128x128 tiles and hopper otherwise; 8.9 ada_v2; everything else ampere.
std::uint32_t auto_variant(std::uint32_t cc_major, std::uint32_t cc_minor, std::uint64_t h, std::uint64_t w);

// What the choice depends on, for a context or for a start-up plan.
struct PlanShape {
  std::uint64_t m = 0, n = 0, k = 0, rank = 0, h = 0, w = 0;
  std::uint32_t cc_major = 0, cc_minor = 0;
  bool fragment = false;  // the 2x64 fragment tiling (compute capability 9 with h = 2, w = 64)
  unsigned gpu = 0;       // the ordinal, for log lines
};
PlanShape plan_shape(const GpuMinerContext& ctx);

// forced_variant(), else auto_variant() of the context.
std::uint32_t select_variant(const GpuMinerContext& ctx);
std::uint32_t select_variant(const PlanShape& plan);

// Whether the variant's code runs on a GPU of this compute capability: ampere
// carries sm_86 machine code and compute_86 PTX (8.6 and newer), ada_v2 sm_89
// code (8.9), hopper sm_90 code (9.x), the warp-group variants sm_90a code,
// which runs on 9.0 only.
bool runs_on(std::uint32_t variant, std::uint32_t cc_major, std::uint32_t cc_minor);
// "sm_86 or newer", "sm_89", "sm_90", "sm_90a".
std::string_view architecture(std::uint32_t variant);

// A choice the shape cannot use becomes hopper.
std::uint32_t demote(std::uint32_t variant, std::uint64_t h, std::uint64_t w, std::uint64_t n, std::uint64_t rank);

// What the K-checkpoint launcher runs: select_variant (in the 2x64 fragment
// tiling always torvex_native, a forced other choice ignored with a warning),
// then demote. A forced choice whose code is not for the GPU's architecture
// (a known capability that runs_on refuses) gives way to the GPU's own choice,
// with one warning per GPU, variant and capability.
std::uint32_t launch_variant(const GpuMinerContext& ctx);
std::uint32_t launch_variant(const PlanShape& plan);

// Why the fused product will not compute this context's fingerprints (the
// shape conditions of the K-checkpoint launcher, then the own checks of the
// variant it would run), or nothing when it will. The environment switch
// QUARN_GPU_KCHECKPOINT is not consulted.
std::optional<std::string> fused_path_refusal(const GpuMinerContext& ctx);
std::optional<std::string> fused_path_refusal(const PlanShape& plan);

// Start-up check for a GPU of compute capability 9 that uses the 2x64 fragment
// tiling: only torvex_native computes those fingerprints, so the plan needs
// rank 256, 512 or 1024, m a multiple of 256 and n a multiple of 256.
quarn::Result<void> check_fragment_plan(unsigned gpu, std::uint64_t m, std::uint64_t n, std::uint64_t rank);

}  // namespace zk_pow::gpu::kcheckpoint_variant
