#pragma once
// What start-up asks of the driver before any miner thread runs, so that a
// machine that cannot mine is told why in one line instead of failing on its
// first attempt: the driver version, each GPU's compute capability and
// whether its free memory holds the plan's buffers.

#include <zk_pow/gpu/device/device.hpp>

#include <quarn/error.hpp>

#include <cstdint>
#include <string>

namespace zk_pow::gpu {

// cuDriverGetVersion's number as text: 12040 -> "12.4".
std::string cuda_version_text(int version);

// The linked CUDA 13 runtime refuses drivers of older CUDA versions; name the
// installed and the required versions.
quarn::Result<void> check_driver(device::Device& device);

// The compute capability of a GPU to mine on. A failed query is an error that
// names the GPU and the driver's error, except on the cpu device, whose
// capability is 0.0 while QUARN_CPU_CC is unset.
quarn::Result<device::ComputeCapability> read_compute_capability(device::Device& device, unsigned ordinal);

// The device memory a GpuMinerContext of this shape allocates, in bytes.
quarn::Result<std::uint64_t> context_device_bytes(std::uint64_t m, std::uint64_t n, std::uint64_t k,
                                                  std::uint64_t rank, std::uint64_t h, std::uint64_t w,
                                                  device::ComputeCapability cc);

// Refuses when the GPU's free memory is below `need` bytes, with both figures.
quarn::Result<void> check_free_memory(device::Device& device, unsigned ordinal, std::uint64_t need);

}  // namespace zk_pow::gpu
