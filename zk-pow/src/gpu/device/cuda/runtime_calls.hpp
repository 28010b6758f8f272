#pragma once
// The runtime-side operations of the cuda device, over the CUDA runtime that
// is linked into the program. Each returns the runtime's status code.

#include <zk_pow/gpu/device/device.hpp>

#include <string>

namespace zk_pow::gpu::device::cuda::runtime {

bool compute_capability(int ordinal, int* major, int* minor);
int device_attribute(int* value, DeviceAttribute attribute, int ordinal);
int set_function_attribute(RuntimeKernel kernel, FunctionAttribute attribute, int value);
int max_active_blocks_per_multiprocessor(int* blocks, RuntimeKernel kernel, int block_size, std::size_t shared_bytes);
int launch_kernel(RuntimeKernel kernel, Dim3 grid, Dim3 block, std::size_t shared_bytes, Stream stream, void** args);
int launch_kernel_with_cluster(RuntimeKernel kernel, Dim3 grid, Dim3 block, std::size_t shared_bytes, Stream stream,
                               Dim3 cluster, void** args);
int last_error();
std::string error_string(int status);

}  // namespace zk_pow::gpu::device::cuda::runtime
