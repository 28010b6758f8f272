/*
 * Wraps each entry of the host kernel table as a HostKernel whose launch converts the Dim3
 * geometry to the emulation runtime's dim3 and calls the table's launch function.
 */
#include "host_module.hpp"

#include <zk_pow/gpu/device/host_kernel_module.hpp>

#include <quarn_cuda/emu/runtime.hpp>

namespace zk_pow::gpu::device::cpu {

std::vector<HostKernel> all_kernels_host_module() {
  HostKernelTable table = all_kernels_host_table();
  std::vector<HostKernel> kernels;
  kernels.reserve(table.count);
  for (std::size_t i = 0; i < table.count; ++i) {
    // The function pointer is copied out, so the lambda captures it by value rather than referring
    // to the local table.
    auto launch = table.entries[i].launch;
    kernels.push_back(HostKernel{table.entries[i].name, [launch](Dim3 grid, Dim3 block, std::size_t shared_bytes,
                                                               void** args) {
                                   return launch(dim3(grid.x, grid.y, grid.z), dim3(block.x, block.y, block.z),
                                                 shared_bytes, args);
                                 }});
  }
  return kernels;
}

}  // namespace zk_pow::gpu::device::cpu
