#pragma once
// threadIdx, blockIdx, blockDim, gridDim and warpSize.
//
// They are thread_local variables of the worker OS thread: blockIdx, blockDim
// and gridDim are set when the worker starts a block, threadIdx each time the
// scheduler switches to another fiber. Defined inline here (constant-initialised)
// so that a kernel reads them with a plain TLS load.

#include <quarn_cuda/emu/vector_types.hpp>

namespace quarn_cuda::emu::detail {
inline thread_local uint3 tls_thread_idx{0, 0, 0};
inline thread_local uint3 tls_block_idx{0, 0, 0};
inline thread_local dim3 tls_block_dim{1, 1, 1};
inline thread_local dim3 tls_grid_dim{1, 1, 1};
}  // namespace quarn_cuda::emu::detail

#define threadIdx (static_cast<const ::uint3&>(::quarn_cuda::emu::detail::tls_thread_idx))
#define blockIdx (static_cast<const ::uint3&>(::quarn_cuda::emu::detail::tls_block_idx))
#define blockDim (static_cast<const ::dim3&>(::quarn_cuda::emu::detail::tls_block_dim))
#define gridDim (static_cast<const ::dim3&>(::quarn_cuda::emu::detail::tls_grid_dim))

inline constexpr int warpSize = 32;
