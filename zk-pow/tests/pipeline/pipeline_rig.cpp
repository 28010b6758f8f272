/*
 * Builds a CPU-device mining context whose every kernel launch is logged, plus matching jobs and
 * the reference outcome of one attempt. The constructor wraps each host kernel in a recording
 * lambda before registering the module, so context creation and GPU init already run through the
 * spies. The log is then emptied, so tests see only their own launches. make_job builds a header
 * and tile configuration from a Shape, and the two reference helpers rebuild the same attempt on
 * the CPU for comparison.
 */
#include "pipeline_rig.hpp"

#include "scoped_env.hpp"

// The host build of the kernel module, to wrap every kernel with a spy.
#include "../../src/gpu/device/cpu/host_module.hpp"

#include <zk_pow/api/periodic_pattern.hpp>
#include <zk_pow/reference/keys.hpp>
#include <zk_pow/reference/noise.hpp>

#include <algorithm>
#include <stdexcept>

namespace zk_pow::pipeline_test {

// Order matters here: kernels must be registered on cpu_ before the context is created and
// initialised.
Rig::Rig(const RigShape& rig_shape, std::vector<std::string> missing_kernels)
    : shape_(rig_shape.shape),
      cpu_(std::make_shared<gpu::device::CpuDevice>()),
      launches_(std::make_shared<std::vector<LaunchRecord>>()) {
  std::vector<gpu::device::HostKernel> wrapped;
  for (auto kernel : gpu::device::cpu::all_kernels_host_module()) {
    // A name listed in missing_kernels is left out of the module entirely, which lets a test see
    // how the pipeline copes when that kernel is absent.
    if (std::find(missing_kernels.begin(), missing_kernels.end(), kernel.name) != missing_kernels.end()) continue;
    auto inner = kernel.launch;
    // Each lambda holds its own shared_ptr to the same vector that launches() exposes, so every
    // wrapper appends to one shared log.
    auto log = launches_;
    const std::string name = kernel.name;
    kernel.launch = [inner, log, name](gpu::device::Dim3 grid, gpu::device::Dim3 block, std::size_t shared,
                                       void** args) {
      LaunchRecord record{name, grid, block, shared, std::nullopt};
      // For tail_a_patch_kernel only, the third launch argument is read as an int32 and kept as
      // previous_slot; other kernels leave it empty.
      if (name == "tail_a_patch_kernel") record.previous_slot = *static_cast<std::int32_t*>(args[2]);
      log->push_back(record);
      // The record is pushed before the real kernel runs, so a launch shows in the log even if the
      // kernel then fails.
      return inner(grid, block, shared, args);
    };
    wrapped.push_back(std::move(kernel));
  }
  cpu_->register_module("all", std::move(wrapped));

  // QUARN_CPU_CC is set, or unset when cc is null, only until the constructor returns, so it
  // covers create and init_gpu and is then restored.
  ScopedEnv env{{"QUARN_CPU_CC", rig_shape.cc}};
  const auto& s = rig_shape.shape;
  auto created = gpu::GpuMinerContext::create(cpu_, 0, s.m, s.n, s.k, s.rank, s.h, s.w);
  if (!created) throw std::runtime_error(created.error().joined());
  ctx_ = std::move(created).value();
  if (auto loaded = gpu::init_gpu(*ctx_); !loaded) throw std::runtime_error(loaded.error().joined());
  // Drops the launches made during create and init_gpu, so launches() starts empty for the test.
  launches_->clear();
}

std::vector<std::string> Rig::kernel_names() const {
  std::vector<std::string> names;
  // Kernel names in launch order, duplicates kept.
  for (const auto& r : *launches_) names.push_back(r.kernel);
  return names;
}

namespace {

std::vector<std::uint32_t> relative(const std::vector<std::uint64_t>& indices) {
  std::vector<std::uint32_t> out;
  // Offsets from the first index, then sorted; for example {10, 12, 11} gives {0, 2, 1}, sorted to
  // {0, 1, 2}.
  for (auto i : indices) out.push_back(static_cast<std::uint32_t>(i - indices.front()));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Every header field depends on variant, so two variants give two different job keys.
TestJob make_job(const reference::Shape& shape, std::uint8_t variant, std::uint32_t nbits) {
  TestJob job;
  job.header.lead_word = 0x20000000U + variant;
  for (std::size_t i = 0; i < 32; ++i) {
    // Wraps modulo 256; with variant 1, byte 3 is 22 in first_hash and 251 in second_hash.
    job.header.first_hash[i] = static_cast<std::uint8_t>(i * 7 + variant);
    job.header.second_hash[i] = static_cast<std::uint8_t>(255 - i - variant);
  }
  job.header.trail_word = 1700000000U + variant;
  job.header.nbits = nbits;
  // Row and column patterns come from tile 0's offsets; value() requires from_list to accept them.
  job.configuration.rows_pattern = api::PeriodicPattern::from_list(relative(reference::tile_rows(shape, 0))).value();
  job.configuration.cols_pattern = api::PeriodicPattern::from_list(relative(reference::tile_cols(shape, 0))).value();
  job.configuration.k = static_cast<std::uint32_t>(shape.k);
  job.configuration.noise_rank = static_cast<std::uint16_t>(shape.rank);
  const auto header_bytes = job.header.to_bytes();
  // The key hashes both header and configuration bytes, so it must come after the configuration is
  // filled in.
  job.job_key = reference::job_key(header_bytes, job.configuration.to_bytes());
  return job;
}

reference::AttemptOutcome reference_attempt(const reference::Shape& shape, const TestJob& job,
                                            std::span<const std::int8_t> a, const reference::Key& bound) {
  // Builds the per-job keys and the noisy B transpose from the job key, then runs the attempt with
  // HitSearch::All.
  const auto keys = reference::job_keys(job.job_key, shape);
  const auto bt = reference::noisy_bt(shape, keys.b_seed);
  return reference::run_attempt(shape, a, keys, bt, bound, reference::HitSearch::All);
}

reference::AttemptOutcome reference_tail_attempt(const reference::Shape& shape, const TestJob& job,
                                                 const reference::LaneNonce& nonce, std::uint64_t counter,
                                                 std::uint64_t slot, const reference::Key& bound) {
  // The same count of 16 is used both for the tail values and for the tail matrix.
  const auto values = reference::tail_values(job.job_key, nonce, counter, 16);
  const auto a = reference::tail_matrix(shape.m, shape.k, 16, slot, values);
  return reference_attempt(shape, job, a, bound);
}

}  // namespace zk_pow::pipeline_test
