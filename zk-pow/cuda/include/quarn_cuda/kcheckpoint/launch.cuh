#pragma once
// Raising a kernel's dynamic shared-memory limit and launching it: through the
// CUDA runtime under nvcc, on the emulated device in the host build. Each
// returns null on success, otherwise the runtime's error text.

#include <quarn_cuda/platform.cuh>

#include <cstddef>

#if !defined(__CUDACC__)
#include <quarn_cuda/emu/runtime.hpp>

#include <string>
#include <utility>
#endif

struct CUstream_st;

namespace quarn_cuda::kcheckpoint {

using NativeStream = CUstream_st*;

#if defined(__CUDACC__)

template <class... P>
inline const char* set_max_dynamic_shared(void (*kernel)(P...), int bytes) {
  const cudaError_t e = cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, bytes);
  return e == cudaSuccess ? nullptr : cudaGetErrorString(e);
}

// A standard launch; what the runtime's last-error query reports afterwards
// (including an error an earlier asynchronous failure left pending).
template <class... P, class... A>
inline const char* launch_kernel(const char* /*name*/, void (*kernel)(P...), dim3 grid, dim3 block,
                                 std::size_t shared_bytes, NativeStream stream, const A&... args) {
  kernel<<<grid, block, shared_bytes, stream>>>(args...);
  const cudaError_t e = cudaGetLastError();
  return e == cudaSuccess ? nullptr : cudaGetErrorString(e);
}

#else

namespace detail {
inline const char* keep_error_text(std::string text) {
  thread_local std::string kept;
  kept = std::move(text);
  return kept.c_str();
}
}  // namespace detail

template <class... P>
inline const char* set_max_dynamic_shared(void (*)(P...), int bytes) {
  return bytes < 0 || static_cast<std::size_t>(bytes) > emu::kMaxDynamicSharedBytes ? "invalid argument" : nullptr;
}

// The emulated device runs the grid to completion before returning.
template <class... P, class... A>
inline const char* launch_kernel(const char* name, void (*kernel)(P...), dim3 grid, dim3 block,
                                 std::size_t shared_bytes, NativeStream, const A&... args) {
  auto done = emu::run_grid(name, grid, block, shared_bytes, [&] { kernel(args...); });
  return done ? nullptr : detail::keep_error_text(done.error().message());
}

#endif

}  // namespace quarn_cuda::kcheckpoint
