#pragma once
// The cpu device's configuration, read from the environment at each use.

#include <quarn/error.hpp>

#include <optional>

namespace zk_pow::gpu::device::cpu {

// QUARN_CPU_DEVICES: a decimal count, 1 when unset.
quarn::Result<unsigned> device_count_from_environment();

struct ComputeCapability {
  int major;
  int minor;
};

// QUARN_CPU_CC "major.minor"; nothing when unset or not of that form.
std::optional<ComputeCapability> compute_capability_from_environment();

}  // namespace zk_pow::gpu::device::cpu
