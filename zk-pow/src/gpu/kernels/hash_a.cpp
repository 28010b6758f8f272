// The commitment to A: on the device for a dense A, on the host from cached
// zero subtrees for an A that is zero but its first chunk.

#include <zk_pow/gpu/kernels.hpp>
#include <zk_pow/gpu/proof.hpp>

#include "launch_support.hpp"

#include <quarn_blake3/hasher.hpp>

namespace zk_pow::gpu::kernels {

using namespace support;
namespace sig = kernel_signatures;

quarn::Result<void> launch_hash_a(GpuMinerContext& ctx) {
  const auto& b = ctx.buffers();
  const Bytes32 job_key = ctx.job().job_key;
  const std::uint64_t chunks = ctx.chunk_count();
  QUARN_TRY(std::uint32_t byte_count, count32(ctx.m() * ctx.k(), "A"));
  {
    QUARN_TRY(TemporaryCopy key, TemporaryCopy::upload(ctx, job_key));
    QUARN_TRY_VOID(launch<sig::hash_a_chunks_kernel>(ctx, dim(chunks), dim(1), 0, ptr(b.a_matrix),
                          byte_count, u32(chunks), key.ptr(), ptr(b.chunk_cvs_ping)));
  }
  std::uint64_t count = chunks;
  device::DevicePtr source = ptr(b.chunk_cvs_ping);
  device::DevicePtr destination = ptr(b.chunk_cvs_pong);
  while (count > 1) {
    QUARN_TRY(TemporaryCopy key, TemporaryCopy::upload(ctx, job_key));
    const std::uint32_t root_step = count == 2 ? 1 : 0;
    QUARN_TRY_VOID(launch<sig::hash_a_reduce_kernel>(ctx, dim(count / 2), dim(1), 0, source, destination, key.ptr(),
                          u32(count), root_step));
    count = count / 2 + count % 2;
    std::swap(source, destination);
  }
  Bytes32 root{};
  QUARN_TRY_VOID(ctx.device().copy_to_host(root.data(), source, root.size()));
  return commit_a_root(ctx, root);
}

quarn::Result<void> launch_hash_a_sparse_prefix(GpuMinerContext& ctx) {
  HostJobState& job = ctx.job();
  const std::uint64_t total = ctx.m() * ctx.k();
  const std::uint64_t chunks = ctx.chunk_count();

  std::array<std::uint8_t, 1024> chunk{};
  const std::uint64_t prefix = std::min<std::uint64_t>(total, chunk.size());
  QUARN_TRY_VOID(ctx.device().copy_to_host(chunk.data(), ctx.buffers().a_matrix.ptr, prefix));
  const auto hasher = quarn_blake3::Blake3Hasher::with_key(job.job_key);
  Bytes32 value = hasher.chunk_cv(chunk, 0);

  // The left spine's right siblings of the all-zero tree, bottom level first.
  // The cache belongs to the A that was cleared for this job.
  ZeroTreeCache& cache = job.zero_tree_cache;
  const bool usable =
      job.a_zeroed != 0 && job.zeroed_a_key == job.job_key && cache.chunk_count == chunks && !cache.values.empty();
  if (!usable) {
    const auto zero_a = proof::ZeroMatrixMerkleCache::create(ctx.m(), ctx.k(), job.job_key);
    cache.values.clear();
    for (const auto& level : zero_a.levels()) {
      if (level.size() >= 2) cache.values.push_back(level[1]);
    }
    cache.chunk_count = chunks;
  }

  for (std::size_t j = 0; j < cache.values.size(); ++j) {
    value = j + 1 == cache.values.size() ? hasher.root_cv(value, cache.values[j])
                                          : hasher.parent_cv(value, cache.values[j]);
  }
  return commit_a_root(ctx, value);
}

}  // namespace zk_pow::gpu::kernels
