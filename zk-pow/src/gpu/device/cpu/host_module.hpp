#pragma once

#include <zk_pow/gpu/device/cpu_device.hpp>

#include <vector>

namespace zk_pow::gpu::device::cpu {

// The kernels of the host build of all_kernels.cu, as the module "all".
std::vector<HostKernel> all_kernels_host_module();

}  // namespace zk_pow::gpu::device::cpu
