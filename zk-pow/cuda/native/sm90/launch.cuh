#pragma once
// Runtime queries and the extended (cluster) launch of the warp-group
// K-checkpoint kernels.

#include <cuda_runtime.h>

#include <cstddef>

namespace quarn_native::sm90 {

// SMs of the current device (at least 1) and blocks of `kernel` resident per
// SM with `threads` threads and `shared` bytes (at least 1).
template <class Kernel>
void residency(Kernel kernel, int threads, int shared, int& sms, int& occupancy) {
  int device = 0;
  sms = 1;
  occupancy = 1;
  if (cudaGetDevice(&device) == cudaSuccess) {
    int count = 0;
    if (cudaDeviceGetAttribute(&count, cudaDevAttrMultiProcessorCount, device) == cudaSuccess && count > 0) {
      sms = count;
    }
  }
  int blocks = 0;
  if (cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, kernel, threads, static_cast<std::size_t>(shared)) ==
          cudaSuccess &&
      blocks > 0) {
    occupancy = blocks;
  }
  // The queries' failures are not the launch's: leave no error pending.
  (void)cudaGetLastError();
}

// cudaLaunchKernelExC with one attribute, the cluster shape; the kernel's
// arguments are passed by address. Returns the launch call's status.
template <class... P, class... A>
cudaError_t launch_with_cluster(void (*kernel)(P...), dim3 grid, dim3 block, dim3 cluster, int shared,
                                cudaStream_t stream, const A&... args) {
  cudaLaunchConfig_t config{};
  config.gridDim = grid;
  config.blockDim = block;
  config.dynamicSmemBytes = static_cast<std::size_t>(shared);
  config.stream = stream;
  cudaLaunchAttribute attribute[1];
  attribute[0].id = cudaLaunchAttributeClusterDimension;
  attribute[0].val.clusterDim.x = cluster.x;
  attribute[0].val.clusterDim.y = cluster.y;
  attribute[0].val.clusterDim.z = cluster.z;
  config.attrs = attribute;
  config.numAttrs = 1;
  void* arguments[] = {const_cast<void*>(static_cast<const void*>(&args))...};
  return cudaLaunchKernelExC(&config, reinterpret_cast<const void*>(kernel), arguments);
}

}  // namespace quarn_native::sm90
