/*
 * Picks a device by backend name: "cuda" defers to make_cuda_device, and "cpu" builds a new
 * CpuDevice. Any other text, including an empty string, is an error quoting it. The comparison is
 * exact and case-sensitive.
 */
#include <zk_pow/gpu/device/factory.hpp>

#include <zk_pow/gpu/device/cpu_device.hpp>
#include <zk_pow/gpu/device/cuda_device.hpp>

namespace zk_pow::gpu::device {

quarn::Result<std::shared_ptr<Device>> make_device(std::string_view backend) {
  if (backend == "cuda") return make_cuda_device();
  if (backend == "cpu") return std::shared_ptr<Device>(std::make_shared<CpuDevice>());
  return quarn::Error::format("unknown GPU backend \"{}\" (expected cuda or cpu)", backend);
}

}  // namespace zk_pow::gpu::device
