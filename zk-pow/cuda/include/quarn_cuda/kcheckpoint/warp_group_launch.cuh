#pragma once
// What the warp-group (Hopper wgmma) K-checkpoint units share around their
// kernels: the parameters every variant passes, and the runtime calls of the
// launch with their messages. nvcc units only.

#include <cuda_runtime.h>

#include <cstdint>
#include <cstdio>

namespace quarn_cuda::kcheckpoint {

// The parameters of every warp-group kernel; a variant's schedule adds its own.
template <class Mainloop>
struct WarpGroupParams {
  int m;
  int n;
  int gemm_k;
  typename Mainloop::Params mainloop;
  std::uint32_t* fingerprints;
  int tiles_n;
  int h;
  int w;
  int k_steps_per_checkpoint;  // 64-deep K tiles (32-deep MMA steps for hopper_torvex)
};

// Raises the kernel's dynamic shared-memory limit to `bytes`; false after
// printing "<name>: cudaFuncSetAttribute(<bytes>) failed: <error>".
template <class Kernel>
inline bool allow_dynamic_shared(const char* name, Kernel kernel, int bytes) {
  const cudaError_t e = cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, bytes);
  if (e != cudaSuccess) {
    std::fprintf(stderr, "%s: cudaFuncSetAttribute(%d) failed: %s\n", name, bytes, cudaGetErrorString(e));
    return false;
  }
  return true;
}

// A launch call's status; false after printing "<what> launch failed: <error>".
inline bool launched(const char* what, cudaError_t e) {
  if (e != cudaSuccess) {
    std::fprintf(stderr, "%s launch failed: %s\n", what, cudaGetErrorString(e));
    return false;
  }
  return true;
}

}  // namespace quarn_cuda::kcheckpoint
