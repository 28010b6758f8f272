/*
 * Computes the K-checkpoint entries on the CPU. Each entry runs its shape and argument checks in a
 * fixed order, prints a message and returns false on the first failure, and otherwise passes the
 * operands through run to checkpoint_fingerprints. The warp-MMA entries share warp_mma. The
 * cluster entries chain a quarn_cuda shape check, cluster_grid_ok and cluster_launch, and
 * torvex_native applies its own rank and tile rules. The stream is never used.
 */
#include "kcheckpoint_entries.hpp"

#include <zk_pow/gpu/native_host.hpp>

#include <quarn_cuda/kcheckpoint/warp_group_checks.hpp>

#include <cstdio>

namespace zk_pow::gpu::native_host {
namespace {

using quarn_cuda::kcheckpoint::cluster_grid_ok;
using quarn_cuda::kcheckpoint::EmptyK;
using quarn_cuda::kcheckpoint::persistent_shape_ok;
using quarn_cuda::kcheckpoint::torvex_shape_ok;
using quarn_cuda::kcheckpoint::wgmma_shape_ok;

// What the runtime reports for a launch the device could not start.
constexpr const char* kInvalidConfiguration = "invalid configuration argument";
constexpr const char* kInvalidArgument = "invalid argument";

// Passing here means rank is 64, 128, 256, 512 or 1024.
bool is_pow2_checkpoint_iters(int iters) {
  return iters == 1 || iters == 2 || iters == 4 || iters == 8 || iters == 16;
}

bool in_64_128(int v) { return v == 64 || v == 128; }

// A launch the device would refuse or fault on: an empty grid or missing operands.
const char* launch_problem(const std::int8_t* a, const std::int8_t* bt, const std::uint32_t* fingerprints, int m,
                           int n, int tiles_n) {
  // Unlike the GEMM xor entries, fingerprints is required.
  if (m <= 0 || n <= 0) return kInvalidConfiguration;
  if (a == nullptr || bt == nullptr || fingerprints == nullptr || tiles_n < 0) return kInvalidArgument;
  return nullptr;
}

// Widens to the 64-bit fields in order a, bt, m, n, lda, gemm_k, rank. Callers must reject
// negative ints first, since they would become huge unsigned values.
void run(const std::int8_t* a, const std::int8_t* bt, std::uint32_t* fingerprints, int m, int n, int lda,
         int gemm_k, int rank, int tiles_n, int h, int w, TileLayout layout) {
  const CheckpointOperands operands{a, bt, static_cast<std::uint64_t>(m), static_cast<std::uint64_t>(n),
                                    static_cast<std::uint64_t>(lda), static_cast<std::uint64_t>(gemm_k),
                                    static_cast<std::uint64_t>(rank)};
  const TileGrid grid{static_cast<std::uint64_t>(h), static_cast<std::uint64_t>(w),
                      static_cast<std::uint64_t>(tiles_n), layout};
  checkpoint_fingerprints(operands, grid, fingerprints);
}

// Ampere, Ada and the Hopper warp-MMA variant: one body, their own names.
bool warp_mma(const char* name, bool accepts_16x16, const std::int8_t* a, const std::int8_t* bt,
              std::uint32_t* fingerprints, int m, int n, int lda, int k_begin, int gemm_k, int rank, int tiles_n,
              int h, int w) {
  // 64 x 64, 128 x 128 and 64 x 192 pass, 32 x 64 fails, and 16 x 16 passes only when
  // accepts_16x16 is set.
  const bool tile_64 = h > 0 && w > 0 && h % 64 == 0 && w % 64 == 0;
  const bool tile_16 = accepts_16x16 && h == 16 && w == 16;
  if (!tile_64 && !tile_16) {
    if (accepts_16x16) {
      std::fprintf(stderr, "%s: h (%d) and w (%d) must be 16x16 or multiples of %d/%d\n", name, h, w, 64, 64);
    } else {
      std::fprintf(stderr, "%s: h (%d) and w (%d) must be multiples of %d/%d\n", name, h, w, 64, 64);
    }
    return false;
  }
  // A bad tile shape is reported before a bad rank; rank = 192 passes this check and the next,
  // then fails as ckpt_iters = 3.
  if (rank <= 0 || rank % 64 != 0) {
    std::fprintf(stderr, "%s: rank (%d) must be a multiple of %d\n", name, rank, 64);
    return false;
  }
  // A negative multiple of rank, such as -64, also leaves remainder 0, so it is rejected only by
  // the launch check below.
  if (gemm_k % rank != 0) {
    std::fprintf(stderr, "%s: gemm_k (%d) must be a multiple of rank (%d)\n", name, gemm_k, rank);
    return false;
  }
  if (!is_pow2_checkpoint_iters(rank / 64)) {
    std::fprintf(stderr, "%s: unsupported ckpt_iters=%d (rank=%d)\n", name, rank / 64, rank);
    return false;
  }
  if (const char* problem = launch_problem(a, bt, fingerprints, m, n, tiles_n); problem != nullptr || gemm_k < 0 ||
                                                                               lda < 0 || k_begin < 0) {
    std::fprintf(stderr, "%s launch failed: %s\n", name, problem != nullptr ? problem : kInvalidArgument);
    return false;
  }
  // k_begin moves the starting column of every row while the stride stays lda; the layout is
  // Contiguous even for 16 x 16 tiles.
  run(a + k_begin, bt + k_begin, fingerprints, m, n, lda, gemm_k, rank, tiles_n, h, w, TileLayout::Contiguous);
  return true;
}

// Only validates and prints under the given name; run produces the fingerprints.
bool cluster_launch(const char* name, const std::int8_t* a, const std::int8_t* bt, std::uint32_t* fingerprints,
                    int m, int n, int lda, int k_begin, int gemm_k, int tiles_n) {
  const char* problem = launch_problem(a, bt, fingerprints, m, n, tiles_n);
  if (problem == nullptr && (lda < 0 || k_begin < 0 || gemm_k < 0)) problem = kInvalidArgument;
  if (problem != nullptr) {
    std::fprintf(stderr, "%s cluster launch failed: %s\n", name, problem);
    return false;
  }
  return true;
}

}  // namespace

bool kcheckpoint(const std::int8_t* a, const std::int8_t* bt, std::uint32_t* fingerprints, int m, int n, int lda,
                 int k_begin, int gemm_k, int rank, int tiles_n, int h, int w, NativeStream) {
  return warp_mma("cutlass_gemm_int8_kcheckpoint", true, a, bt, fingerprints, m, n, lda, k_begin, gemm_k, rank,
                  tiles_n, h, w);
}

bool kcheckpoint_ampere(const std::int8_t* a, const std::int8_t* bt, std::uint32_t* fingerprints, int m, int n,
                        int lda, int k_begin, int gemm_k, int rank, int tiles_n, int h, int w, NativeStream stream) {
  // Forwards unchanged, so its messages carry the kcheckpoint name.
  return kcheckpoint(a, bt, fingerprints, m, n, lda, k_begin, gemm_k, rank, tiles_n, h, w, stream);
}

bool kcheckpoint_ada_v2(const std::int8_t* a, const std::int8_t* bt, std::uint32_t* fingerprints, int m, int n,
                        int lda, int k_begin, int gemm_k, int rank, int tiles_n, int h, int w, NativeStream) {
  return warp_mma("cutlass_gemm_int8_kcheckpoint_ada_v2", true, a, bt, fingerprints, m, n, lda, k_begin, gemm_k,
                  rank, tiles_n, h, w);
}

bool kcheckpoint_hopper(const std::int8_t* a, const std::int8_t* bt, std::uint32_t* fingerprints, int m, int n,
                        int lda, int k_begin, int gemm_k, int rank, int tiles_n, int h, int w, NativeStream) {
  // Passing false leaves only tiles whose sides are multiples of 64.
  return warp_mma("cutlass_gemm_int8_kcheckpoint_hopper", false, a, bt, fingerprints, m, n, lda, k_begin, gemm_k,
                  rank, tiles_n, h, w);
}

bool kcheckpoint_hopper_wgmma(const std::int8_t* a, const std::int8_t* bt, std::uint32_t* fingerprints, int m, int n,
                              int lda, int k_begin, int gemm_k, int rank, int tiles_n, int h, int w, NativeStream) {
  // The checks run in this order: the quarn_cuda shape rule with EmptyK::PassOn, then
  // cluster_grid_ok on m and n, then cluster_launch's argument checks.
  if (!wgmma_shape_ok(m, n, gemm_k, rank, h, w, EmptyK::PassOn)) return false;
  if (!cluster_grid_ok("hopper_wgmma", m, n)) return false;
  if (!cluster_launch("hopper_wgmma", a, bt, fingerprints, m, n, lda, k_begin, gemm_k, tiles_n)) return false;
  // Fingerprints use 128 x 128 tiles whatever h and w were passed.
  run(a + k_begin, bt + k_begin, fingerprints, m, n, lda, gemm_k, rank, tiles_n, 128, 128, TileLayout::Contiguous);
  return true;
}

bool kcheckpoint_hopper_persistent(const std::int8_t* a, const std::int8_t* bt, std::uint32_t* fingerprints, int m,
                                   int n, int lda, int k_begin, int gemm_k, int rank, int tiles_n, int h, int w,
                                   NativeStream) {
  // Same sequence as hopper_wgmma, but with persistent_shape_ok and the caller's h and w.
  if (!persistent_shape_ok(m, n, gemm_k, rank, h, w, EmptyK::PassOn)) return false;
  if (!cluster_grid_ok("hopper_persistent(cluster-stride)", m, n)) return false;
  if (!cluster_launch("hopper_persistent cluster-stride", a, bt, fingerprints, m, n, lda, k_begin, gemm_k, tiles_n)) {
    return false;
  }
  run(a + k_begin, bt + k_begin, fingerprints, m, n, lda, gemm_k, rank, tiles_n, h, w, TileLayout::Contiguous);
  return true;
}

bool kcheckpoint_hopper_torvex(const std::int8_t* a, const std::int8_t* bt, std::uint32_t* fingerprints, int m,
                               int n, int lda, int k_begin, int gemm_k, int rank, int tiles_n, int h, int w,
                               NativeStream) {
  // Same sequence, with torvex_shape_ok.
  if (!torvex_shape_ok(m, n, gemm_k, rank, h, w, EmptyK::PassOn)) return false;
  if (!cluster_grid_ok("hopper_torvex", m, n)) return false;
  if (!cluster_launch("hopper_torvex", a, bt, fingerprints, m, n, lda, k_begin, gemm_k, tiles_n)) return false;
  run(a + k_begin, bt + k_begin, fingerprints, m, n, lda, gemm_k, rank, tiles_n, h, w, TileLayout::Contiguous);
  return true;
}

bool kcheckpoint_hopper_torvex_native(const std::int8_t* a, const std::int8_t* bt, std::uint32_t* fingerprints,
                                      std::uint32_t* /*partials*/, int m, int n, int /*lda*/, int /*k_begin*/,
                                      int gemm_k, int rank, int tiles_n, int h, int w, NativeStream) {
  // Unlike warp_mma, this rejects rank 64 and 128.
  if (rank != 256 && rank != 512 && rank != 1024) {
    std::fprintf(stderr, "torvex_native: rank=%d unsupported (needs 256/512/1024)\n", rank);
    return false;
  }
  // The native kernel's epilogues: fragment 2x64, 16x16, and tiles of 64 or 128.
  const bool fragment = h == 2 && w == 64;
  // 2 x 64 selects Fragment; 16 x 16, 64 x 128 and 128 x 64 select Contiguous; 16 x 64 is refused.
  const bool contiguous = (h == 16 && w == 16) || (in_64_128(h) && in_64_128(w));
  if (launch_problem(a, bt, fingerprints, m, n, tiles_n) != nullptr || gemm_k < 0 || (!fragment && !contiguous)) {
    // Every rejection in this check prints the same fixed status value.
    std::fprintf(stderr, "torvex_native: cluster launch failed st=%d\n", 11);
    return false;
  }
  // The operands start at their first element with row stride gemm_k.
  run(a, bt, fingerprints, m, n, gemm_k, gemm_k, rank, tiles_n, h, w,
      fragment ? TileLayout::Fragment : TileLayout::Contiguous);
  return true;
}

}  // namespace zk_pow::gpu::native_host
