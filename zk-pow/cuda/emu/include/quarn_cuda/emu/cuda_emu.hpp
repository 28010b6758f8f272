#pragma once
// Host build of CUDA device code: include this (through quarn_cuda/platform.cuh)
// in a translation unit compiled by the host compiler, and its kernels run on
// the emulated device through run_grid or a table of KernelEntry.
//
// Each block runs on one worker OS thread; its threads are fibers that switch
// only at block barriers and warp collectives. Blocks of a grid run concurrently
// on a few workers. A kernel that runs correctly on the GPU runs correctly here
// when it follows these rules (all of them are also CUDA's own rules, which
// the hardware may forgive):
//
//  1. Every thread of a block reaches every __syncthreads() (no thread returns
//     early past a barrier the others still reach). Otherwise the launch fails
//     with a deadlock error naming the kernel.
//  2. Every lane named in a warp collective's mask reaches that collective: an
//     exited lane is not skipped (it is on the hardware), the launch reports a
//     deadlock. Lanes that a partial last warp lacks are dropped from masks.
//     wmma, mma and ldmatrix need a whole warp of 32 threads.
//  3. No implicit warp-synchronous code: threads exchange data through shared
//     memory only across __syncthreads()/__syncwarp() or a warp collective,
//     never by relying on lanes running in lock step.
//  4. No spinning on a value another thread of the same block writes, and no
//     waiting for another block (grid-wide barriers, persistent producers):
//     a fiber only yields at a barrier or collective, and only a few blocks
//     run at a time.
//  5. Dynamic shared memory is declared with QUARN_DYNAMIC_SHARED(type, name)
//     (quarn_cuda/platform.cuh), not with `extern __shared__`, which here links
//     to nothing. At most kMaxDynamicSharedBytes per launch.
//  6. Functions that reach a barrier or collective are not noexcept and do not
//     swallow exceptions with catch (...): a deadlocked block is unwound.
//  7. Each thread's stack is kFiberStackBytes: large per-thread arrays belong in
//     global or shared memory, as on the device.
//  8. Only 16x16x16 byte wmma; shuffles of 32/64-bit arithmetic values; a
//     shuffle reading a lane outside the mask returns the caller's own value.
//     `__noinline__` is not available (it would break libstdc++).

#if defined(__CUDACC__)
#error "cuda_emu.hpp is for host builds of device code; nvcc has the real platform"
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <span>
#include <type_traits>

#include <quarn_cuda/emu/atomics.hpp>
#include <quarn_cuda/emu/builtins.hpp>
#include <quarn_cuda/emu/intrinsics.hpp>
#include <quarn_cuda/emu/memory_counters.hpp>
#include <quarn_cuda/emu/runtime.hpp>
#include <quarn_cuda/emu/sync.hpp>
#include <quarn_cuda/emu/vector_types.hpp>
#include <quarn_cuda/emu/warp_matrix.hpp>
#include <quarn_cuda/emu/wmma.hpp>

// Last, so no header above sees the qualifier macros.
#include <quarn_cuda/emu/qualifiers.hpp>

// One per-OS-thread buffer per name: a worker runs one block at a time, so it
// is per block, like the device's dynamic shared memory.
#define QUARN_EMU_DYNAMIC_SHARED(type, name) \
  alignas(16) thread_local type name[::quarn_cuda::emu::kMaxDynamicSharedBytes / sizeof(type)]

// A kernel stops its block with an error.
inline void __trap() { ::quarn_cuda::emu::detail::kernel_fault("__trap() called"); }
