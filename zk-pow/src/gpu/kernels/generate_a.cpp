// The dense and sparse-prefix fills of A.

#include <zk_pow/gpu/kernels.hpp>

#include "launch_support.hpp"

namespace zk_pow::gpu::kernels {

using namespace support;
namespace sig = kernel_signatures;

// Fills all of A with random bytes bounded by lo and hi, using two fresh seeds. The grid is
// m*k/4096 rounded up, so m*k = 1,048,576 gives 256 blocks. Clearing a_zeroed makes the next
// sparse-prefix call zero A again.
quarn::Result<void> launch_generate_a(GpuMinerContext& ctx, std::uint8_t lo, std::uint8_t hi) {
  const std::uint32_t seed0 = random_u32();
  const std::uint32_t seed1 = random_u32();
  const std::uint64_t grid = ceil_div(ctx.m() * ctx.k(), 4096);
  // A is no longer the zero matrix the sparse-prefix mode relies on.
  ctx.job().a_zeroed = 0;
  return launch<sig::generate_A_kernel>(ctx, dim(grid), dim(256), 0, ptr(ctx.buffers().a_matrix), u32(ctx.m()),
                u32(ctx.k()), lo, hi, seed0, seed1);
}

// A is zeroed again only when it was not zeroed for the current job key. The zero-tree cache is
// reset along with it, because the cache belongs to that A. After that, one block writes random
// values into just the first min(m*k, 1024) bytes.
quarn::Result<void> launch_generate_a_sparse_prefix(GpuMinerContext& ctx, std::uint8_t lo, std::uint8_t hi) {
  HostJobState& job = ctx.job();
  if (job.a_zeroed == 0 || job.zeroed_a_key != job.job_key) {
    job.zero_tree_cache = ZeroTreeCache{};
    QUARN_TRY_VOID(zero_i8_kernel_launch(ctx));
    job.a_zeroed = 1;
    job.zeroed_a_key = job.job_key;
  }
  const std::uint32_t seed0 = random_u32();
  const std::uint32_t seed1 = random_u32();
  const std::uint64_t total = ctx.m() * ctx.k();
  // When A is empty nothing is launched, but the zeroing above has still been enqueued.
  if (total == 0) return {};
  return launch<sig::generate_A_prefix_kernel>(ctx, dim(1), dim(256), 0, ptr(ctx.buffers().a_matrix),
                u32(std::min<std::uint64_t>(total, 1024)), lo, hi, seed0, seed1);
}

}  // namespace zk_pow::gpu::kernels
