/*
 * Fixes the module name and kernel names as constants, for passing to DeviceHandle's load_module,
 * function and launch. A name that the loaded PTX does not define makes function fail with
 * "get_func all::<kernel>".
 */
#pragma once
// The kernels of the module "all", in the order they are resolved at load.

#include <array>
#include <string_view>

namespace zk_pow::gpu {

// This is the key into DeviceHandle's modules_, so loading another PTX under this name replaces
// the module these kernels resolve from.
inline constexpr std::string_view kAllKernelsModule = "all";

// Each string must match a PTX .entry name byte for byte, as ptx_entry_names reports it. The
// kernel_signatures structs take their name from the same spelling through #kernel, so a renamed
// kernel must change in both places.
inline constexpr std::array<std::string_view, 43> kAllKernelNames = {
    "reset_buffers_kernel",
    "blake3_test_kernel",
    "generate_A_kernel",
    "zero_i8_kernel",
    "generate_A_prefix_kernel",
    "hash_a_chunks_kernel",
    "hash_a_reduce_kernel",
    "precompute_noise_A_pairs_kernel",
    "generate_noise_A_kernel",
    "generate_noise_A_fast_kernel",
    "generate_noise_A_tail_fast_kernel",
    "precompute_noise_B_t_kernel",
    "tile_xor_update_kernel",
    "tile_xor_update_vec4_kernel",
    "tile_xor_update_128x128_vec4_kernel",
    "tile_xor_update_128x128_vec4x4_kernel",
    "jackpot_pow_kernel",
    "int8_gemm_accumulate_kernel",
    "int8_wmma_gemm_accumulate_kernel",
    "int8_wmma_gemm_tile_xor_kernel",
    "int8_wmma_gemm_c_update_tile_xor_kernel",
    "int8_wmma_gemm_c_update_tile_xor_accum_kernel",
    "finalize_tile_xor_accum_kernel",
    "int8_wmma_gemm_c_update_tile32_xor_kernel",
    "int8_wmma_gemm_c_update_xor_64x64_kernel",
    "tile_local_wmma_64x64_kernel",
    "tile_local_wmma_64x64_staged_kernel",
    "tile_local_wmma_64x256_wide_b_kernel",
    "tile_local_wmma_64x256_reuse_a_kernel",
    "int8_gemm_a_resident_xor_64xN_kernel",
    "snapshot_a_rows_kernel",
    "tail_a_patch_kernel",
    "batched_b_reuse_wmma_t2_64x64_kernel",
    "otf_a_noise_wmma_16x16_jackpot_kernel",
    "otf_a_noise_wmma_64x64_jackpot_kernel",
    "otf_a_noise_cached_eal_wmma_64x64_jackpot_kernel",
    "precompute_eal_row_tiles_64_kernel",
    "otf_a_noise_global_eal_wmma_64x64_jackpot_kernel",
    "otf_a_noise_global_eal_wmma_64x256_jackpot_kernel",
    "otf_a_noise_global_eal_wmma_64x256_full_jackpot_kernel",
    "otf_tail_a_noise_global_eal_wmma_64x256_full_jackpot_kernel",
    "otf_a_noise_global_eal_wmma_64x512_jackpot_kernel",
    "otf_a_noise_global_eal_wmma_128x128_segmented_jackpot_kernel",
};

}  // namespace zk_pow::gpu
