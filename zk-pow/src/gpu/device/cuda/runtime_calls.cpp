/*
 * Thin wrappers that forward the cuda device's runtime-side operations to the CUDA runtime API.
 * They convert the device layer's Dim3, DeviceAttribute and FunctionAttribute into the runtime's
 * types and return cudaError_t values as plain ints. The static_asserts pin the device layer's
 * attribute and status numbers to the runtime's enumerators, so the casts here and status
 * comparisons elsewhere stay valid; a mismatch stops the build. Compute capability comes from the
 * async runtime's quarn_cuda_device_compute_capability rather than from the CUDA runtime.
 */
#include "runtime_calls.hpp"

#include <async_runtime.h>

#include <cuda_runtime_api.h>

namespace zk_pow::gpu::device::cuda::runtime {
namespace {

dim3 to_dim3(Dim3 d) { return dim3(d.x, d.y, d.z); }

// A plain numeric cast, correct only for enumerators whose numbers are checked against the runtime
// below.
cudaDeviceAttr to_runtime(DeviceAttribute attribute) { return static_cast<cudaDeviceAttr>(attribute); }

static_assert(static_cast<int>(DeviceAttribute::multiprocessor_count) == cudaDevAttrMultiProcessorCount);
static_assert(static_cast<int>(DeviceAttribute::compute_capability_major) == cudaDevAttrComputeCapabilityMajor);
static_assert(static_cast<int>(DeviceAttribute::compute_capability_minor) == cudaDevAttrComputeCapabilityMinor);
static_assert(runtime_status::invalid_value == cudaErrorInvalidValue);
static_assert(runtime_status::memory_allocation == cudaErrorMemoryAllocation);
static_assert(runtime_status::invalid_configuration == cudaErrorInvalidConfiguration);
static_assert(runtime_status::insufficient_driver == cudaErrorInsufficientDriver);
static_assert(runtime_status::invalid_device_function == cudaErrorInvalidDeviceFunction);
static_assert(runtime_status::no_device == cudaErrorNoDevice);
static_assert(runtime_status::invalid_device == cudaErrorInvalidDevice);
static_assert(runtime_status::launch_failure == cudaErrorLaunchFailure);

}  // namespace

bool compute_capability(int ordinal, int* major, int* minor) {
  return quarn_cuda_device_compute_capability(ordinal, major, minor);
}

int device_attribute(int* value, DeviceAttribute attribute, int ordinal) {
  return cudaDeviceGetAttribute(value, to_runtime(attribute), ordinal);
}

int set_function_attribute(RuntimeKernel kernel, FunctionAttribute attribute, int value) {
  // Any attribute other than max_dynamic_shared_memory maps to the non-portable cluster size
  // permission.
  cudaFuncAttribute which = attribute == FunctionAttribute::max_dynamic_shared_memory
                                ? cudaFuncAttributeMaxDynamicSharedMemorySize
                                : cudaFuncAttributeNonPortableClusterSizeAllowed;
  return cudaFuncSetAttribute(kernel, which, value);
}

int max_active_blocks_per_multiprocessor(int* blocks, RuntimeKernel kernel, int block_size, std::size_t shared_bytes) {
  return cudaOccupancyMaxActiveBlocksPerMultiprocessor(blocks, kernel, block_size, shared_bytes);
}

int launch_kernel(RuntimeKernel kernel, Dim3 grid, Dim3 block, std::size_t shared_bytes, Stream stream, void** args) {
  // cudaLaunchKernel takes the argument array before the shared-memory size, the reverse of this
  // wrapper's parameter order.
  return cudaLaunchKernel(kernel, to_dim3(grid), to_dim3(block), args, shared_bytes, stream);
}

int launch_kernel_with_cluster(RuntimeKernel kernel, Dim3 grid, Dim3 block, std::size_t shared_bytes, Stream stream,
                               Dim3 cluster, void** args) {
  // The cluster launch goes through the extended configuration, because that is where a cluster
  // dimension attribute can be attached. Both structures are value-initialised so every field not
  // set here keeps its zero default.
  cudaLaunchAttribute attribute{};
  attribute.id = cudaLaunchAttributeClusterDimension;
  attribute.val.clusterDim.x = cluster.x;
  attribute.val.clusterDim.y = cluster.y;
  attribute.val.clusterDim.z = cluster.z;
  cudaLaunchConfig_t config{};
  config.gridDim = to_dim3(grid);
  config.blockDim = to_dim3(block);
  config.dynamicSmemBytes = shared_bytes;
  config.stream = stream;
  config.attrs = &attribute;
  config.numAttrs = 1;
  return cudaLaunchKernelExC(&config, kernel, args);
}

// cudaGetLastError returns and also clears the last runtime error, so a second call after a
// failure can report success.
int last_error() { return cudaGetLastError(); }

std::string error_string(int status) { return cudaGetErrorString(static_cast<cudaError_t>(status)); }

}  // namespace zk_pow::gpu::device::cuda::runtime
