// The low-rank noise of A (per attempt) and of B (per job).

#include <zk_pow/gpu/kernels.hpp>

#include "launch_support.hpp"

namespace zk_pow::gpu::kernels {

using namespace support;
namespace sig = kernel_signatures;

namespace {

// One block per matrix row, at most 256 threads, one left-factor row in shared memory.
device::Dim3 noise_block(const GpuMinerContext& ctx) { return dim(std::min<std::uint64_t>(ctx.k() / 8, 256)); }
// This is a byte count for shared memory: rank 256 gives 320 bytes.
unsigned noise_shared(const GpuMinerContext& ctx) { return static_cast<unsigned>(ctx.rank() + 64); }

}  // namespace

// There is one thread per eight columns of k, in blocks of 256: k 4096 gives 512 threads, which is
// 2 blocks. The pairs come from attempt_key, so commit_a_root must have uploaded that key first.
quarn::Result<void> launch_precompute_noise_a_pairs(GpuMinerContext& ctx) {
  const auto& b = ctx.buffers();
  const std::uint64_t grid = ceil_div(ceil_div(ctx.k(), 8), 256);
  return launch<sig::precompute_noise_A_pairs_kernel>(ctx, dim(grid), dim(256), 0, ptr(b.noise_pair_a),
                ptr(b.noise_pair_b), u32(ctx.k()), u32(ctx.rank()), ptr(b.attempt_key));
}

// Recomputes the pairs each time, then writes a_noisy from a_matrix, with one block per row of A.
quarn::Result<void> launch_noise_a(GpuMinerContext& ctx) {
  QUARN_TRY_VOID(launch_precompute_noise_a_pairs(ctx));
  const auto& b = ctx.buffers();
  return launch<sig::generate_noise_A_fast_kernel>(ctx, dim(ctx.m()), noise_block(ctx), noise_shared(ctx),
                ptr(b.a_matrix), ptr(b.a_noisy), u32(ctx.m()), u32(ctx.k()), u32(ctx.rank()), ptr(b.attempt_key),
                ptr(b.noise_pair_a), ptr(b.noise_pair_b));
}

quarn::Result<void> launch_noise_a_tail_fast(GpuMinerContext& ctx, std::uint64_t tail_index, std::uint64_t tail_len) {
  // tail_len must be 1, 2, 4, 8, 16 or 32, since it has to divide 1024 and be at most 32.
  if (tail_len < 1 || tail_len > 32 || 1024 % tail_len != 0) return quarn::Error("invalid tail_len");
  QUARN_TRY_VOID(launch_precompute_noise_a_pairs(ctx));
  const auto& b = ctx.buffers();
  return launch<sig::generate_noise_A_tail_fast_kernel>(ctx, dim(ctx.m()), noise_block(ctx), noise_shared(ctx),
                ptr(b.a_noisy), ptr(b.tail_bytes), u32(ctx.m()), u32(ctx.k()), u32(ctx.rank()), ptr(b.attempt_key),
                ptr(b.noise_pair_a), ptr(b.noise_pair_b), u32(tail_index), u32(tail_len));
}

// B's noise depends only on the job's b_seed, with one block per row of n. The temporary seed copy
// is freed once the launch has been enqueued.
quarn::Result<void> launch_precompute_noise_b(GpuMinerContext& ctx) {
  QUARN_TRY(TemporaryCopy b_seed, TemporaryCopy::upload(ctx, ctx.job().b_seed));
  return launch<sig::precompute_noise_B_t_kernel>(ctx, dim(ctx.n()), noise_block(ctx), noise_shared(ctx),
                ptr(ctx.buffers().bt_noisy), u32(ctx.n()), u32(ctx.k()), u32(ctx.rank()), b_seed.ptr());
}

quarn::Result<void> launch_tail_a_patch(GpuMinerContext& ctx, const std::array<std::uint8_t, 32>& tail_values,
                                        bool has_previous, std::uint64_t previous_index, std::uint64_t new_index,
                                        std::uint64_t tail_len) {
  // The copy is synchronous: the values are on the device before the kernel runs.
  QUARN_TRY(TemporaryCopy tail, TemporaryCopy::upload(ctx, tail_values));
  ctx.job().a_zeroed = 0;  // A now holds a tail run
  // Without a previous index the sentinel 0xFFFFFFFF is used, and the kernel receives it as the
  // int32 value -1.
  const std::uint32_t previous = has_previous ? u32(previous_index) : 0xFFFFFFFFU;
  return launch<sig::tail_a_patch_kernel>(ctx, dim(1), dim(std::min<std::uint64_t>(tail_len, 32)), 0,
                ptr(ctx.buffers().a_matrix), tail.ptr(), static_cast<std::int32_t>(previous), u32(new_index),
                u32(tail_len));
}

}  // namespace zk_pow::gpu::kernels
