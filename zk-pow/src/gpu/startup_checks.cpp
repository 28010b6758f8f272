/*
 * Turns device queries into user-facing startup errors. It checks the driver version against the
 * required minimum, reads the compute capability with a fallback for the CPU backend, and compares
 * free memory with a shape's need. Each message names the GPU by ordinal and, when the name can be
 * read, by name.
 */
#include <zk_pow/gpu/startup_checks.hpp>

#include <fmt/format.h>

namespace zk_pow::gpu {
namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Falls back to the bare ordinal when the device name cannot be read, so building a label never
// fails.
std::string gpu_label(device::Device& device, unsigned ordinal) {
  auto name = device.device_name(ordinal);
  return name.ok() ? fmt::format("GPU {} ({})", ordinal, *name) : fmt::format("GPU {}", ordinal);
}

}  // namespace

// Versions are encoded as 1000 * major + 10 * minor, so 12040 prints as 12.4 and 13000 as 13.0.
std::string cuda_version_text(int version) { return fmt::format("{}.{}", version / 1000, version % 1000 / 10); }

quarn::Result<void> check_driver(device::Device& device) {
  auto version = device.driver_version();
  if (!version.ok()) return std::move(version).error().context("cannot read the NVIDIA driver's version");
  // Any version at or above the required one passes.
  if (*version >= device::kRequiredDriverVersion) return {};
  return quarn::Error::format(
      "the installed NVIDIA driver supports CUDA {} (cuDriverGetVersion {}), but this miner is built on the CUDA 13 "
      "runtime, which needs a driver for CUDA {} or newer (cuDriverGetVersion {}): driver branch {} or later; "
      "update the NVIDIA driver",
      cuda_version_text(*version), *version, cuda_version_text(device::kRequiredDriverVersion),
      device::kRequiredDriverVersion, device::kRequiredDriverBranch);
}

quarn::Result<device::ComputeCapability> read_compute_capability(device::Device& device, unsigned ordinal) {
  auto cc = device.query_compute_capability(ordinal);
  if (cc.ok()) return *cc;
  // On the cpu backend a failed query yields a default capability instead of an error.
  if (device.backend() == "cpu") return device::ComputeCapability{};
  return quarn::Error::format("{}: cannot read the compute capability: {}", gpu_label(device, ordinal),
                              cc.error().joined());
}

quarn::Result<void> check_free_memory(device::Device& device, unsigned ordinal, std::uint64_t need) {
  auto info = device.memory_info(ordinal);
  if (!info.ok()) {
    return std::move(info).error().context(fmt::format("{}: cannot read the free device memory",
                                                       gpu_label(device, ordinal)));
  }
  // Having exactly the needed amount free is enough.
  if (info->free >= need) return {};
  return quarn::Error::format(
      "{}: not enough free device memory: the shape needs {} bytes ({:.2f} GiB), the device has {} bytes free "
      "({:.2f} GiB of {:.2f} GiB); choose a smaller --matrix-n or free the GPU",
      gpu_label(device, ordinal), need, static_cast<double>(need) / kGiB, info->free,
      static_cast<double>(info->free) / kGiB, static_cast<double>(info->total) / kGiB);
}

}  // namespace zk_pow::gpu
