#pragma once
// The launch layer: one launcher per device step of the attempt pipeline. A
// launcher picks its kernel (module "all") or native back-end, computes the
// geometry from the context's shape, passes the context's buffers in the
// kernel's argument order and returns success or an error value. Switches
// that choose between kernels are read from the environment at every call.

#include <zk_pow/gpu/context.hpp>

#include <quarn/error.hpp>

#include <array>
#include <cstdint>

namespace zk_pow::gpu::kernels {

// Clears C, the fingerprints, the XOR accumulator and the hit flag.
quarn::Result<void> reset_buffers(GpuMinerContext& ctx);
// As reset_buffers but leaves C alone (the fused product never reads it).
quarn::Result<void> reset_buffers_light(GpuMinerContext& ctx);
// Makes a_matrix all zero.
quarn::Result<void> zero_i8_kernel_launch(GpuMinerContext& ctx);

// Dense A from two fresh random seeds, values in lo ... hi (signed bytes).
quarn::Result<void> launch_generate_a(GpuMinerContext& ctx, std::uint8_t lo, std::uint8_t hi);
// A zero but for its first min(m*k, 1024) bytes; A is cleared once per job.
quarn::Result<void> launch_generate_a_sparse_prefix(GpuMinerContext& ctx, std::uint8_t lo, std::uint8_t hi);

// a_root of a dense A on the device, then attempt_key; both uploaded.
quarn::Result<void> launch_hash_a(GpuMinerContext& ctx);
// The same root for a sparse-prefix A, computed on the host from cached zero subtrees.
quarn::Result<void> launch_hash_a_sparse_prefix(GpuMinerContext& ctx);

quarn::Result<void> launch_precompute_noise_a_pairs(GpuMinerContext& ctx);
// a_noisy = a_matrix + E_A.
quarn::Result<void> launch_noise_a(GpuMinerContext& ctx);
// a_noisy for an A that is zero but the tail run in tail_bytes at slot tail_index.
quarn::Result<void> launch_noise_a_tail_fast(GpuMinerContext& ctx, std::uint64_t tail_index, std::uint64_t tail_len);
// bt_noisy = E_B transposed, keyed by the job's b_seed.
quarn::Result<void> launch_precompute_noise_b(GpuMinerContext& ctx);
// Moves the tail run of a_matrix from previous_index (when has_previous) to new_index.
quarn::Result<void> launch_tail_a_patch(GpuMinerContext& ctx, const std::array<std::uint8_t, 32>& tail_values,
                                        bool has_previous, std::uint64_t previous_index, std::uint64_t new_index,
                                        std::uint64_t tail_len);

// C += a_noisy · bt_noisyᵀ over the K slice of checkpoint i.
quarn::Result<void> launch_int8_gemm(GpuMinerContext& ctx, std::uint64_t i);
// Folds C into the fingerprints after checkpoint i.
quarn::Result<void> launch_tile_xor(GpuMinerContext& ctx, std::uint64_t i);
quarn::Result<void> launch_tile_xor_128x128_x4(GpuMinerContext& ctx, std::uint64_t i);
// Slice product with the XOR epilogue (CUTLASS entry points).
quarn::Result<void> launch_int8_gemm_cutlass_xor(GpuMinerContext& ctx, std::uint64_t i);
quarn::Result<void> launch_int8_gemm_cutlass_xor_128_overwrite(GpuMinerContext& ctx, std::uint64_t i, bool first);
// The whole checkpointed product in one fused back-end call.
quarn::Result<void> launch_int8_gemm_cutlass_kcheckpoint(GpuMinerContext& ctx);

// Tests every tile against target_bound; the first hit fills hit_record.
quarn::Result<void> launch_jackpot_pow(GpuMinerContext& ctx);
// On a hit, copies the hit tile's rows of a_matrix into hit_rows.
quarn::Result<void> launch_snapshot_a_rows(GpuMinerContext& ctx);

}  // namespace zk_pow::gpu::kernels
