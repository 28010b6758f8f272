#pragma once
// Loads and stores that the emulated device's memory counters see (see
// quarn_cuda/emu/memory_counters.hpp): a kernel routes through them the
// accesses its speed depends on. On the device each is the plain access it
// names, so the generated code is the same as writing it out.

#include <quarn_cuda/platform.cuh>

#if defined(__CUDACC__)
#define QUARN_MEM_ACCESS_INLINE __device__ __forceinline__
#else
#define QUARN_MEM_ACCESS_INLINE inline
#endif

namespace quarn_cuda {

template <class T>
QUARN_MEM_ACCESS_INLINE T ld_global(const T* p) {
#if !defined(__CUDA_ARCH__) && !defined(__CUDACC__)
  ::quarn_cuda::emu::counters::lane_op(::quarn_cuda::emu::counters::Op::load,
                                       ::quarn_cuda::emu::counters::Space::global, p, sizeof(T));
#endif
  return *p;
}

template <class T>
QUARN_MEM_ACCESS_INLINE void st_global(T* p, T v) {
#if !defined(__CUDA_ARCH__) && !defined(__CUDACC__)
  ::quarn_cuda::emu::counters::lane_op(::quarn_cuda::emu::counters::Op::store,
                                       ::quarn_cuda::emu::counters::Space::global, p, sizeof(T));
#endif
  *p = v;
}

template <class T>
QUARN_MEM_ACCESS_INLINE T ld_shared(const T* p) {
#if !defined(__CUDA_ARCH__) && !defined(__CUDACC__)
  ::quarn_cuda::emu::counters::lane_op(::quarn_cuda::emu::counters::Op::load,
                                       ::quarn_cuda::emu::counters::Space::shared, p, sizeof(T));
#endif
  return *p;
}

template <class T>
QUARN_MEM_ACCESS_INLINE void st_shared(T* p, T v) {
#if !defined(__CUDA_ARCH__) && !defined(__CUDACC__)
  ::quarn_cuda::emu::counters::lane_op(::quarn_cuda::emu::counters::Op::store,
                                       ::quarn_cuda::emu::counters::Space::shared, p, sizeof(T));
#endif
  *p = v;
}

}  // namespace quarn_cuda
