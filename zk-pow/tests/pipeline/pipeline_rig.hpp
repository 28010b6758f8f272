#pragma once
// A cpu-device context with a spy on every kernel launch, a job matching its
// tile, and the CPU reference's view of the same attempt.

#include <zk_pow/api/incomplete_block_header.hpp>
#include <zk_pow/api/mining_configuration.hpp>
#include <zk_pow/ffi/mine_gpu_async2.hpp>
#include <zk_pow/gpu/context.hpp>
#include <zk_pow/gpu/device/cpu_device.hpp>
#include <zk_pow/reference/attempt.hpp>
#include <zk_pow/reference/shape.hpp>
#include <zk_pow/reference/tail.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zk_pow::pipeline_test {

struct LaunchRecord {
  std::string kernel;
  gpu::device::Dim3 grid;
  gpu::device::Dim3 block;
  std::size_t shared = 0;
  std::optional<std::int32_t> previous_slot;  // tail_a_patch_kernel only
};

// Compute-capability text for QUARN_CPU_CC, or null to leave it unset.
struct RigShape {
  reference::Shape shape;
  const char* cc = nullptr;
};

class Rig {
 public:
  explicit Rig(const RigShape& rig_shape, std::vector<std::string> missing_kernels = {});

  gpu::GpuMinerContext& ctx() { return *ctx_; }
  gpu::device::CpuDevice& cpu() { return *cpu_; }
  const reference::Shape& shape() const { return shape_; }
  std::vector<LaunchRecord>& launches() { return *launches_; }
  std::vector<std::string> kernel_names() const;

  template <class T>
  std::vector<T> read(const gpu::DeviceBuffer<T>& buffer) {
    std::vector<T> out(buffer.len);
    auto r = ctx_->device().copy_to_host(out.data(), buffer.ptr, buffer.bytes());
    if (!r) throw std::runtime_error(r.error().joined());
    return out;
  }
  template <class T>
  void write(const gpu::DeviceBuffer<T>& buffer, const std::vector<T>& values) {
    auto r = ctx_->device().copy_to_device(buffer.ptr, values.data(), values.size() * sizeof(T));
    if (!r) throw std::runtime_error(r.error().joined());
  }

 private:
  reference::Shape shape_;
  std::shared_ptr<gpu::device::CpuDevice> cpu_;
  std::shared_ptr<std::vector<LaunchRecord>> launches_;
  std::unique_ptr<gpu::GpuMinerContext> ctx_;
};

// Every digest is at or below the bound.
inline constexpr std::uint32_t kEasyNbits = 0x2000FFFF;
// A bound so small that no digest meets it in practice.
inline constexpr std::uint32_t kHardNbits = 0x03000001;

// A job whose configuration describes the rig's tile, k and rank.
struct TestJob {
  api::IncompleteBlockHeader header;
  api::MiningConfiguration configuration;
  reference::Key job_key{};
};
TestJob make_job(const reference::Shape& shape, std::uint8_t variant = 1, std::uint32_t nbits = kEasyNbits);

// The reference's outcome for the tail attempt number `counter` at `slot`.
reference::AttemptOutcome reference_tail_attempt(const reference::Shape& shape, const TestJob& job,
                                                 const reference::LaneNonce& nonce, std::uint64_t counter,
                                                 std::uint64_t slot, const reference::Key& bound);

// The reference's outcome for a given A.
reference::AttemptOutcome reference_attempt(const reference::Shape& shape, const TestJob& job,
                                            std::span<const std::int8_t> a, const reference::Key& bound);

}  // namespace zk_pow::pipeline_test
