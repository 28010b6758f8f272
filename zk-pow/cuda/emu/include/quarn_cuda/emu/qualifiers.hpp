#pragma once
// CUDA declaration qualifiers for a host build of device code.
//
// `__shared__` becomes `thread_local`. A worker OS thread runs one block at a
// time, from its first thread to its last, and every fiber of that block runs
// on that OS thread and never migrates; so a thread_local variable is shared by
// exactly the threads of one block, and blocks running at the same time on other
// workers have their own copies. A worker reuses its copy for the next block it
// runs, which matches the hardware: shared memory starts undefined. At block
// scope `thread_local` implies static storage, as `__shared__` does.
//
// `__noinline__` is left undefined on purpose: libstdc++ spells
// `__attribute__((__noinline__))`, which a macro of that name would break.

#define __global__
#define __device__
#define __host__
#define __constant__
#define __managed__
#define __grid_constant__
#define __shared__ thread_local
#define __forceinline__ inline __attribute__((always_inline))
#define __align__(n) __attribute__((aligned(n)))
#define __launch_bounds__(...)
