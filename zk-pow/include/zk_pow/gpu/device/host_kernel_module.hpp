#pragma once
// The host build of the puzzle kernel module (all_kernels.cu compiled as C++
// with the emulation header): the kernels the cpu device binds to the module
// "all".

#include <cstddef>

namespace quarn_cuda::emu {
struct KernelEntry;
}

namespace zk_pow::gpu::device {

struct HostKernelTable {
  const quarn_cuda::emu::KernelEntry* entries;
  std::size_t count;
};

HostKernelTable all_kernels_host_table();

}  // namespace zk_pow::gpu::device
