// Per-attempt buffer resets, A clearing, the jackpot test and the hit snapshot.

#include <zk_pow/gpu/kernels.hpp>

#include "launch_support.hpp"

namespace zk_pow::gpu::kernels {

using namespace support;
namespace sig = kernel_signatures;

namespace {

// These caps bound the grid of the elementwise kernels and of the jackpot test.
constexpr std::uint64_t kElementwiseGridCap = 4096;
constexpr std::uint64_t kJackpotGridCap = 8192;

// One launch clears C for c_words words, 16 fingerprint words per tile, one XOR word per tile, and
// the hit flag. The grid is sized by the largest of these, with at least one block and at most
// 4096: 1024 tiles give 16384 fingerprint words, which is 64 blocks.
quarn::Result<void> reset(GpuMinerContext& ctx, std::uint64_t c_words) {
  const auto& b = ctx.buffers();
  const std::uint64_t fp_words = 16 * ctx.tile_count();
  const std::uint64_t acc_words = ctx.tile_count();
  const std::uint64_t largest = std::max({c_words, fp_words, acc_words, std::uint64_t{1}});
  const std::uint64_t grid = std::min(ceil_div(largest, 256), kElementwiseGridCap);
  // The counts go to the kernel as 32-bit values, so larger buffers fail here instead of being cut
  // to their low bits.
  QUARN_TRY(std::uint32_t c_count, count32(c_words, "C"));
  QUARN_TRY(std::uint32_t fp_count, count32(fp_words, "tile_fingerprints"));
  return launch<sig::reset_buffers_kernel>(ctx, dim(grid), dim(256), 0, ptr(b.c_acc), ptr(b.tile_fingerprints),
                ptr(b.tile_xor_acc), ptr(b.hit_flag), c_count, fp_count, u32(acc_words));
}

}  // namespace

// A full reset clears all m*n words of C.
quarn::Result<void> reset_buffers(GpuMinerContext& ctx) { return reset(ctx, ctx.m() * ctx.n()); }

// A light reset passes a C count of 0, so C keeps its contents while the other buffers are still
// cleared.
quarn::Result<void> reset_buffers_light(GpuMinerContext& ctx) { return reset(ctx, 0); }

quarn::Result<void> zero_i8_kernel_launch(GpuMinerContext& ctx) {
  // A is m*k int8 values; the count is checked against 32 bits before the launch.
  const std::uint64_t bytes = ctx.m() * ctx.k();
  const std::uint64_t grid = std::min(ceil_div(bytes, 256), kElementwiseGridCap);
  QUARN_TRY(std::uint32_t count, count32(bytes, "A"));
  return launch<sig::zero_i8_kernel>(ctx, dim(grid), dim(256), 0, ptr(ctx.buffers().a_matrix), count);
}

quarn::Result<void> launch_jackpot_pow(GpuMinerContext& ctx) {
  const auto& b = ctx.buffers();
  // One thread per tile in blocks of 128, capped at 8192 blocks.
  const std::uint64_t grid = std::min(ceil_div(ctx.tile_count(), 128), kJackpotGridCap);
  return launch<sig::jackpot_pow_kernel>(ctx, dim(grid), dim(128), 0, ptr(b.tile_fingerprints), ptr(b.attempt_key),
                ptr(b.target_bound), ptr(b.hit_flag), ptr(b.hit_record), u32(ctx.tile_count()), u32(ctx.h()),
                u32(ctx.w()), u32(ctx.tiles_n()), ctx.hopper_2x64());
}

quarn::Result<void> launch_snapshot_a_rows(GpuMinerContext& ctx) {
  const auto& b = ctx.buffers();
  // Sized for k*h bytes, which is h rows of A of k bytes each.
  const std::uint64_t grid = std::min(ceil_div(ctx.k() * ctx.h(), 256), kElementwiseGridCap);
  return launch<sig::snapshot_a_rows_kernel>(ctx, dim(grid), dim(256), 0, ptr(b.a_matrix), ptr(b.hit_rows),
                ptr(b.hit_flag), ptr(b.hit_record), u32(ctx.k()), u32(ctx.h()), ctx.hopper_2x64());
}

}  // namespace zk_pow::gpu::kernels
