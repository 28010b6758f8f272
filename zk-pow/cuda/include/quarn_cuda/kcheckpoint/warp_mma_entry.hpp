#pragma once
// The host side of the warp-MMA K-checkpoint back-ends (ampere, ada_v2,
// hopper): shape checks with their messages, in order, then the kernel's
// shared-memory limit and the launch. Each unit supplies its kernels.

#include <quarn_cuda/kcheckpoint/launch.cuh>
#include <quarn_cuda/kcheckpoint/warp_mma_params.hpp>

#include <cstdint>
#include <cstdio>
#include <type_traits>

namespace quarn_cuda::kcheckpoint {

// The warp-MMA kernels keep a multiple of 64 K columns per checkpoint in
// flight between epilogues; these are the instantiated multiples.
inline constexpr bool supported_checkpoint_steps(int steps) {
  return steps == 1 || steps == 2 || steps == 4 || steps == 8 || steps == 16;
}

// Calls f(std::integral_constant<int, N>{}) for N = steps.
template <class F>
inline auto with_checkpoint_steps(int steps, F&& f) {
  switch (steps) {
    case 1: return f(std::integral_constant<int, 1>{});
    case 2: return f(std::integral_constant<int, 2>{});
    case 4: return f(std::integral_constant<int, 4>{});
    case 8: return f(std::integral_constant<int, 8>{});
    default: return f(std::integral_constant<int, 16>{});
  }
}

struct WarpMmaVariant {
  const char* name;   // the entry point's name, the prefix of its messages
  bool accepts_16x16;  // the Hopper warp-MMA variant has no 16x16 epilogue
};

// KernelFor(std::integral_constant<int, N>) gives the kernel instantiation
// for N K steps per checkpoint.
template <class KernelFor>
bool run_warp_mma_entry(const WarpMmaVariant& v, KernelFor kernel_for, const std::int8_t* a, const std::int8_t* bt,
                        std::uint32_t* fingerprints, int m, int n, int lda, int k_begin, int gemm_k, int rank,
                        int tiles_n, int h, int w, NativeStream stream) {
  const bool tiles_of_64 = h > 0 && w > 0 && h % 64 == 0 && w % 64 == 0;
  if (!tiles_of_64 && !(v.accepts_16x16 && h == 16 && w == 16)) {
    if (v.accepts_16x16) {
      std::fprintf(stderr, "%s: h (%d) and w (%d) must be 16x16 or multiples of %d/%d\n", v.name, h, w, 64, 64);
    } else {
      std::fprintf(stderr, "%s: h (%d) and w (%d) must be multiples of %d/%d\n", v.name, h, w, 64, 64);
    }
    return false;
  }
  if (rank <= 0 || rank % 64 != 0) {
    std::fprintf(stderr, "%s: rank (%d) must be a multiple of %d\n", v.name, rank, 64);
    return false;
  }
  if (gemm_k % rank != 0) {
    std::fprintf(stderr, "%s: gemm_k (%d) must be a multiple of rank (%d)\n", v.name, gemm_k, rank);
    return false;
  }
  const int steps = rank / 64;
  if (!supported_checkpoint_steps(steps)) {
    std::fprintf(stderr, "%s: unsupported ckpt_iters=%d (rank=%d)\n", v.name, steps, rank);
    return false;
  }
  // The copies move 16-byte chunks: an operand row that does not start on a
  // 16-byte boundary would fault on the device and leave the context unusable.
  const auto misaligned = [](const void* p) { return (reinterpret_cast<std::uintptr_t>(p) & 15u) != 0; };
  if (lda % 16 != 0 || k_begin % 16 != 0 || gemm_k < 0 || misaligned(a) || misaligned(bt)) {
    std::fprintf(stderr, "%s: operands must be 16-byte aligned (lda=%d k_begin=%d)\n", v.name, lda, k_begin);
    return false;
  }
  return with_checkpoint_steps(steps, [&](auto n_steps) {
    const auto kernel = kernel_for(n_steps);
    if (const char* error = set_max_dynamic_shared(kernel, kSharedBytes)) {
      std::fprintf(stderr, "%s: cudaFuncSetAttribute(%d bytes) failed: %s\n", v.name, kSharedBytes, error);
      return false;
    }
    const WarpMmaParams params =
        make_warp_mma_params(a, bt, fingerprints, m, n, lda, k_begin, gemm_k, rank, tiles_n, h, w);
    const dim3 grid(static_cast<unsigned>(params.grid_m), static_cast<unsigned>(params.grid_n), 1);
    if (const char* error = launch_kernel("kcheckpoint_kernel", kernel, grid, dim3(kThreads, 1, 1),
                                          static_cast<std::size_t>(kSharedBytes), stream, params)) {
      std::fprintf(stderr, "%s launch failed: %s\n", v.name, error);
      return false;
    }
    return true;
  });
}

}  // namespace quarn_cuda::kcheckpoint
