/*
 * Runs the `--benchmark` mode over the planned GPUs. Without `--benchmark-variants`, each GPU gets
 * one timed run and a one-line summary of hash rate, attempts, setup time and first-attempt time.
 * With it, each GPU is run once per K-checkpoint variant, chosen through the
 * `QUARN_GPU_KCHECKPOINT_VARIANT` environment variable. The results form a table measured against
 * the variant the launcher picks when none is forced. `VariantSwitch` owns that variable for one
 * GPU's runs and restores the user's value afterwards. The function returns 0, or 1 once a
 * required run fails.
 */
#include "kel_quarn_miner/cli/benchmark.hpp"

#include "kel_quarn_miner/config/device_plan.hpp"
#include "kel_quarn_miner/engine/benchmark.hpp"
#include "kel_quarn_miner/engine/run.hpp"
#include "kel_quarn_miner/engine/stats.hpp"

#include <zk_pow/gpu/kcheckpoint_variant.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace kel_quarn_miner::cli {
namespace {

namespace kv = zk_pow::gpu::kcheckpoint_variant;
constexpr const char* kVariantVar = "QUARN_GPU_KCHECKPOINT_VARIANT";

double ms(engine::Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string shape_text(const config::MatmulShape& s) {
  return fmt::format("m={} n={} k={} rank={} tile={}x{}", s.m, s.n, s.k, s.noise_rank, s.h, s.w);
}

// The final flag is set only for compute capability 9.x with a 2x64 tile.
kv::PlanShape plan_shape(const config::MatmulShape& s) {
  return kv::PlanShape{s.m, s.n, s.k, s.noise_rank, s.h, s.w, static_cast<std::uint32_t>(s.cc_major),
                       static_cast<std::uint32_t>(s.cc_minor), s.cc_major == 9 && s.h == 2 && s.w == 64};
}

// The compute capability a variant's kernels are built for.
bool built_for(std::uint32_t variant, const config::MatmulShape& s) {
  // Capability is packed as major*10+minor, so 8.9 gives 89. `kAmpere` needs at least 8.0 and
  // `kAdaV2` needs exactly 8.9, while any other variant needs major version 9.
  const int cc = s.cc_major * 10 + s.cc_minor;
  if (variant == kv::kAmpere) return cc >= 80;
  if (variant == kv::kAdaV2) return cc == 89;
  return s.cc_major == 9;
}

// Sets (or, with none, clears) the variant switch for the runs that follow,
// and puts the user's value back at the end.
class VariantSwitch {
 public:
  // Captures the variable's value at construction, or its absence, for the destructor to put back.
  VariantSwitch() {
    if (const char* v = std::getenv(kVariantVar)) saved_ = v;
  }
  ~VariantSwitch() {
    if (saved_) {
      ::setenv(kVariantVar, saved_->c_str(), 1);
    } else {
      ::unsetenv(kVariantVar);
    }
  }
  // The variable holds the variant's name, looked up by index in `kVariantNames`.
  void force(std::optional<std::uint32_t> variant) {
    if (variant) {
      ::setenv(kVariantVar, std::string(kv::kVariantNames[*variant]).c_str(), 1);
    } else {
      ::unsetenv(kVariantVar);
    }
  }

 private:
  std::optional<std::string> saved_;
};

// Stdout is flushed first, so result lines already written there appear before the error on
// stderr.
int device_failed(std::size_t ordinal, const quarn::Error& e) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", e.context(fmt::format("benchmark of GPU {} failed", ordinal)).render().c_str());
  return 1;
}

}  // namespace

int run_benchmark(const Args& args, const std::vector<config::DevicePlan>& plans,
                  const engine::DeviceMinerFactory& open_device, std::ostream& out) {
  // The fused K-checkpoint product runs when every plan qualifies, as in mining.
  bool all_qualify = true;
  // Setting the variable with overwrite disabled, and only when it is unset, keeps any value the
  // user gave. This setting is not restored at the end.
  for (const auto& plan : plans) all_qualify = all_qualify && engine::kcheckpoint_qualifies(plan.shape);
  if (all_qualify && std::getenv("QUARN_GPU_KCHECKPOINT") == nullptr) ::setenv("QUARN_GPU_KCHECKPOINT", "1", 0);

  // Converts the fractional `benchmark_seconds` into the engine clock's duration; 2.5 seconds
  // stays 2.5 seconds.
  const auto length = std::chrono::duration_cast<engine::Clock::duration>(
      std::chrono::duration<double>(args.benchmark_seconds));
  auto& clock = engine::system_clock();

  for (const auto& plan : plans) {
    const auto& s = plan.shape;
    if (!args.benchmark_variants) {
      auto r = engine::benchmark_device(plan, open_device, clock, length);
      if (!r) return device_failed(plan.device, r.error());
      out << fmt::format("GPU {} ({}, {} backend): {} over {:.1f}s ({} attempts); job setup {:.1f} ms; one attempt "
                         "{:.1f} ms\n",
                         plan.device, shape_text(s), args.backend, engine::format_hashrate(r->hashrate),
                         std::chrono::duration<double>(r->elapsed).count(), r->attempts, ms(r->setup),
                         ms(r->first_attempt));
      out.flush();
      continue;
    }

    // Scoped to one GPU, so the user's variant setting is restored after each plan's table.
    VariantSwitch variant_switch;
    const auto ps = plan_shape(s);
    // With the switch cleared, the variant `launch_variant` reports is taken as the automatic
    // choice.
    variant_switch.force(std::nullopt);
    const std::uint32_t automatic = kv::launch_variant(ps);
    out << fmt::format("GPU {} K-checkpoint variants ({}, {} backend, {:.1f}s each):\n", plan.device, shape_text(s),
                       args.backend, args.benchmark_seconds);
    out << fmt::format("  {:<22} {:<7} {:>14} {:>9}\n", "variant", "tile", "hash rate", "relative");
    std::optional<double> auto_rate;
    // The automatic choice first: the others are measured against it.
    std::vector<std::uint32_t> order{automatic};
    for (std::uint32_t v = 0; v < kv::kVariantNames.size(); ++v) {
      if (v != automatic) order.push_back(v);
    }
    for (const std::uint32_t v : order) {
      const std::string name = std::string(kv::kVariantNames[v]) + (v == automatic ? " (auto)" : "");
      const std::string tile = fmt::format("{}x{}", s.h, s.w);
      variant_switch.force(v);
      std::optional<std::string> skip;
      // Each check names the first reason a variant cannot be measured. The built-for check
      // applies only to the cuda backend; on cpu every variant goes on to the next checks.
      if (args.backend == "cuda" && !built_for(v, s)) {
        skip = fmt::format("not built for cc {}.{}", s.cc_major, s.cc_minor);
      } else if (const auto runs = kv::launch_variant(ps); runs != v) {
        skip = fmt::format("runs as {} at this shape", kv::kVariantNames[runs]);
      } else if (auto refusal = kv::fused_path_refusal(ps)) {
        skip = *refusal;
      } else if (!all_qualify) {
        skip = "the shape does not qualify for the K-checkpoint product";
      }
      if (skip) {
        out << fmt::format("  {:<22} {:<7} {:>14} {:>9}  ({})\n", name, tile, "-", "-", *skip);
        out.flush();
        continue;
      }
      auto r = engine::benchmark_device(plan, open_device, clock, length);
      if (!r) {
        // Only a failure of the automatic variant aborts the benchmark, since every other row
        // depends on its rate. Other failures print a row and continue.
        if (v == automatic) return device_failed(plan.device, r.error());
        out << fmt::format("  {:<22} {:<7} {:>14} {:>9}  (failed: {})\n", name, tile, "-", "-", r.error().message());
        out.flush();
        continue;
      }
      if (v == automatic) auto_rate = r->hashrate;
      // Relative is rate divided by automatic rate, so 120 against 100 prints 1.20. If the
      // automatic variant was skipped or measured 0, every row prints "-".
      const std::string relative =
          auto_rate && *auto_rate > 0 ? fmt::format("{:.2f}", r->hashrate / *auto_rate) : std::string("-");
      out << fmt::format("  {:<22} {:<7} {:>14} {:>9}\n", name, tile, engine::format_hashrate(r->hashrate), relative);
      out.flush();
    }
  }
  return 0;
}

}  // namespace kel_quarn_miner::cli
