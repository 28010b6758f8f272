/*
 * Prepares per-job state. setup_job hashes the job key followed by b_root into b_seed, launches
 * the noise-B precompute, then computes the difficulty bound for the chosen nbits and copies it to
 * the target_bound device buffer. difficulty_bound builds a configuration over the first h rows
 * and w columns, with the context's k and rank, and returns the bound as 32 little-endian bytes.
 */
#include <zk_pow/gpu/precompute.hpp>

#include <zk_pow/api/mining_configuration.hpp>
#include <zk_pow/api/periodic_pattern.hpp>
#include <zk_pow/api/sanity_checks.hpp>
#include <zk_pow/api/u256.hpp>
#include <zk_pow/gpu/kernels.hpp>

#include <quarn_blake3/hasher.hpp>

#include <cstring>
#include <numeric>
#include <vector>

namespace zk_pow::gpu::precompute {
namespace {

quarn::Result<api::PeriodicPattern> leading_indices(std::uint64_t count) {
  std::vector<std::uint32_t> indices(count);
  std::iota(indices.begin(), indices.end(), 0U);
  return api::PeriodicPattern::from_list(indices);
}

}  // namespace

quarn::Result<Bytes32> difficulty_bound(const GpuMinerContext& ctx, std::uint32_t nbits) {
  api::MiningConfiguration tile;
  QUARN_TRY(tile.rows_pattern, leading_indices(ctx.h()));
  QUARN_TRY(tile.cols_pattern, leading_indices(ctx.w()));
  tile.k = static_cast<std::uint32_t>(ctx.k());
  tile.noise_rank = static_cast<std::uint16_t>(ctx.rank());
  return api::u256_to_le_bytes(api::sanity_checks::extract_difficulty_bound(nbits, tile));
}

quarn::Result<void> setup_job(GpuMinerContext& ctx, const api::IncompleteBlockHeader& header, bool use_override,
                              std::uint32_t nbits_override, const Bytes32& b_root) {
  HostJobState& job = ctx.job();
  std::array<std::uint8_t, 64> seed_input{};
  std::memcpy(seed_input.data(), job.job_key.data(), 32);
  std::memcpy(seed_input.data() + 32, b_root.data(), 32);
  job.b_seed = quarn_blake3::blake3_digest(seed_input);

  // If this or a later step fails, job.b_seed has already changed while bound and nbits keep their
  // old values.
  QUARN_TRY_VOID(kernels::launch_precompute_noise_b(ctx));

  const std::uint32_t nbits = use_override ? nbits_override : header.nbits;
  QUARN_TRY(Bytes32 bound, difficulty_bound(ctx, nbits));
  job.bound = bound;
  job.nbits = nbits;
  return ctx.device().copy_to_device(ctx.buffers().target_bound.ptr, bound.data(), bound.size());
}

}  // namespace zk_pow::gpu::precompute
