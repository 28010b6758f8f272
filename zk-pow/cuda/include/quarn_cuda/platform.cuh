#pragma once
// The first include of every device source: under nvcc the CUDA platform,
// under the host compiler the emulation of it (quarn_cuda/emu/cuda_emu.hpp,
// whose header lists the rules a kernel follows to run there).

#if !defined(__CUDACC__)
#include <quarn_cuda/emu/cuda_emu.hpp>
#endif

#include <cstdint>

// Dynamic shared memory of a kernel, sized by the launch:
//   QUARN_DYNAMIC_SHARED(unsigned char, shared_buf);
// at namespace scope (or inside the kernel). 16-byte aligned.
#if defined(__CUDACC__)
#define QUARN_DYNAMIC_SHARED(type, name) extern __shared__ __align__(16) type name[]
#else
#define QUARN_DYNAMIC_SHARED(type, name) QUARN_EMU_DYNAMIC_SHARED(type, name)
#endif
