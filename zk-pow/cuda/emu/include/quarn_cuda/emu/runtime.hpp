#pragma once
// Launching kernels on the emulated device.
//
// run_grid runs every block of a grid to completion before it returns. Blocks
// are spread over oneTBB's worker threads (and the calling thread); a worker
// runs one block at a time, its threads as fibers on that worker's OS thread,
// switching only at barriers and warp collectives.

#include <quarn/error.hpp>
#include <quarn_cuda/emu/vector_types.hpp>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quarn_cuda::emu {

// The largest dynamic shared memory a launch may ask for (an sm_90 block's).
inline constexpr std::size_t kMaxDynamicSharedBytes = 227 * 1024;
// Usable stack of each emulated thread; a guard page below it catches overflow.
inline constexpr std::size_t kFiberStackBytes = 128 * 1024;

// Runs `body` as every thread of a grid. Errors (an invalid configuration, a
// deadlock, a fault raised in a kernel) name the kernel; a failing block stops
// the blocks not yet started.
quarn::Result<void> run_grid(const char* kernel_name, dim3 grid, dim3 block, std::size_t dynamic_smem,
                             const std::function<void()>& body);

// Dynamic shared memory bytes of the block being run (0 outside a kernel).
std::size_t dynamic_shared_bytes();

// A kernel bound to its name, launched with cuLaunchKernel-style arguments:
// args[i] points at the value of parameter i.
struct KernelEntry {
  const char* name;
  quarn::Result<void> (*launch)(dim3 grid, dim3 block, std::size_t dynamic_smem, void** args);
};

namespace detail {

template <std::size_t N>
struct KernelName {
  char text[N];
  constexpr KernelName(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit by design
};

template <class F>
struct KernelParams;
template <class... Args>
struct KernelParams<void (*)(Args...)> {
  using Tuple = std::tuple<std::decay_t<Args>...>;
  static constexpr std::size_t count = sizeof...(Args);
};

}  // namespace detail

// Copies the parameters out of `args` once (as a launch does) and runs Fn over
// the grid.
template <auto Fn, detail::KernelName Name = "kernel">
quarn::Result<void> launch_thunk(dim3 grid, dim3 block, std::size_t dynamic_smem, void** args) {
  using Params = detail::KernelParams<decltype(Fn)>;
  using Tuple = typename Params::Tuple;
  if constexpr (Params::count > 0) {
    if (args == nullptr) return quarn::Error::format("{}: no kernel arguments given", Name.text);
    for (std::size_t i = 0; i < Params::count; ++i) {
      if (args[i] == nullptr) return quarn::Error::format("{}: kernel argument {} is missing", Name.text, i);
    }
  }
  const Tuple params = [args]<std::size_t... I>(std::index_sequence<I...>) {
    return Tuple{*static_cast<const std::tuple_element_t<I, Tuple>*>(args[I])...};
  }(std::make_index_sequence<Params::count>{});
  return run_grid(Name.text, grid, block, dynamic_smem, [&params] { std::apply(Fn, params); });
}

}  // namespace quarn_cuda::emu

// KernelEntry{"fn", launcher of fn}; for a module's table of kernels.
#define QUARN_EMU_KERNEL(fn) \
  ::quarn_cuda::emu::KernelEntry { #fn, &::quarn_cuda::emu::launch_thunk<&fn, #fn> }
// The same under a given name, for template instances: QUARN_EMU_KERNEL_NAMED("k8", k<8, 2>).
#define QUARN_EMU_KERNEL_NAMED(name, ...) \
  ::quarn_cuda::emu::KernelEntry { name, &::quarn_cuda::emu::launch_thunk<&__VA_ARGS__, name> }
