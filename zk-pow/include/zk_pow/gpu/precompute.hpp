#pragma once
// The device side of a new job: b_seed from the job key and the commitment to
// the all-zero B, the noise of B, and the difficulty bound.

#include <zk_pow/api/incomplete_block_header.hpp>
#include <zk_pow/gpu/context.hpp>

#include <quarn/error.hpp>

#include <cstdint>

namespace zk_pow::gpu::precompute {

// The bound a tile's digest must not exceed for nbits: the target scaled by the
// work of one h x w tile over the context's k and rank (little-endian bytes).
quarn::Result<Bytes32> difficulty_bound(const GpuMinerContext& ctx, std::uint32_t nbits);

// Reads job_key from the context; b_root is the root of the zero-B tree the
// caller already holds (the keyed hash of ceil(n*k/1024)*1024 zero bytes, so no
// matrix-sized buffer is hashed here). Stores b_seed, regenerates bt_noisy,
// stores the bound and nbits (the override when use_override, else the
// header's) and uploads the bound to target_bound.
quarn::Result<void> setup_job(GpuMinerContext& ctx, const api::IncompleteBlockHeader& header, bool use_override,
                              std::uint32_t nbits_override, const Bytes32& b_root);

}  // namespace zk_pow::gpu::precompute
