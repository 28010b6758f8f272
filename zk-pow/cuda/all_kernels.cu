// The puzzle kernels of the module "all". One source, two builds: nvcc turns it
// into the PTX text the program carries and loads at start; the host compiler,
// with the emulation of the CUDA platform, into the kernels of the cpu device.
// Kernels have C linkage so that the PTX entry names are the kernel names; the
// kernels themselves live in kernels/, grouped by what they compute.

#include <quarn_cuda/platform.cuh>

#include <stdint.h>

#include "kernels/generate.cuh"
#include "kernels/hash.cuh"
#include "kernels/gemm.cuh"
#include "kernels/tile_xor.cuh"
#include "kernels/jackpot.cuh"
#include "kernels/wmma_slice.cuh"
#include "kernels/tile_local.cuh"
#include "kernels/otf.cuh"

#if !defined(__CUDACC__)
// The host build's kernels, bound by name for the cpu device, in the order the
// module's kernels are resolved.
#include <zk_pow/gpu/device/host_kernel_module.hpp>

namespace {
const quarn_cuda::emu::KernelEntry kAllKernels[] = {
    QUARN_EMU_KERNEL(reset_buffers_kernel),
    QUARN_EMU_KERNEL(blake3_test_kernel),
    QUARN_EMU_KERNEL(generate_A_kernel),
    QUARN_EMU_KERNEL(zero_i8_kernel),
    QUARN_EMU_KERNEL(generate_A_prefix_kernel),
    QUARN_EMU_KERNEL(hash_a_chunks_kernel),
    QUARN_EMU_KERNEL(hash_a_reduce_kernel),
    QUARN_EMU_KERNEL(precompute_noise_A_pairs_kernel),
    QUARN_EMU_KERNEL(generate_noise_A_kernel),
    QUARN_EMU_KERNEL(generate_noise_A_fast_kernel),
    QUARN_EMU_KERNEL(generate_noise_A_tail_fast_kernel),
    QUARN_EMU_KERNEL(precompute_noise_B_t_kernel),
    QUARN_EMU_KERNEL(tile_xor_update_kernel),
    QUARN_EMU_KERNEL(tile_xor_update_vec4_kernel),
    QUARN_EMU_KERNEL(tile_xor_update_128x128_vec4_kernel),
    QUARN_EMU_KERNEL(tile_xor_update_128x128_vec4x4_kernel),
    QUARN_EMU_KERNEL(jackpot_pow_kernel),
    QUARN_EMU_KERNEL(int8_gemm_accumulate_kernel),
    QUARN_EMU_KERNEL(int8_wmma_gemm_accumulate_kernel),
    QUARN_EMU_KERNEL(int8_wmma_gemm_tile_xor_kernel),
    QUARN_EMU_KERNEL(int8_wmma_gemm_c_update_tile_xor_kernel),
    QUARN_EMU_KERNEL(int8_wmma_gemm_c_update_tile_xor_accum_kernel),
    QUARN_EMU_KERNEL(finalize_tile_xor_accum_kernel),
    QUARN_EMU_KERNEL(int8_wmma_gemm_c_update_tile32_xor_kernel),
    QUARN_EMU_KERNEL(int8_wmma_gemm_c_update_xor_64x64_kernel),
    QUARN_EMU_KERNEL(tile_local_wmma_64x64_kernel),
    QUARN_EMU_KERNEL(tile_local_wmma_64x64_staged_kernel),
    QUARN_EMU_KERNEL(tile_local_wmma_64x256_wide_b_kernel),
    QUARN_EMU_KERNEL(tile_local_wmma_64x256_reuse_a_kernel),
    QUARN_EMU_KERNEL(int8_gemm_a_resident_xor_64xN_kernel),
    QUARN_EMU_KERNEL(snapshot_a_rows_kernel),
    QUARN_EMU_KERNEL(tail_a_patch_kernel),
    QUARN_EMU_KERNEL(batched_b_reuse_wmma_t2_64x64_kernel),
    QUARN_EMU_KERNEL(otf_a_noise_wmma_16x16_jackpot_kernel),
    QUARN_EMU_KERNEL(otf_a_noise_wmma_64x64_jackpot_kernel),
    QUARN_EMU_KERNEL(otf_a_noise_cached_eal_wmma_64x64_jackpot_kernel),
    QUARN_EMU_KERNEL(precompute_eal_row_tiles_64_kernel),
    QUARN_EMU_KERNEL(otf_a_noise_global_eal_wmma_64x64_jackpot_kernel),
    QUARN_EMU_KERNEL(otf_a_noise_global_eal_wmma_64x256_jackpot_kernel),
    QUARN_EMU_KERNEL(otf_a_noise_global_eal_wmma_64x256_full_jackpot_kernel),
    QUARN_EMU_KERNEL(otf_tail_a_noise_global_eal_wmma_64x256_full_jackpot_kernel),
    QUARN_EMU_KERNEL(otf_a_noise_global_eal_wmma_64x512_jackpot_kernel),
    QUARN_EMU_KERNEL(otf_a_noise_global_eal_wmma_128x128_segmented_jackpot_kernel),
};
}  // namespace

zk_pow::gpu::device::HostKernelTable zk_pow::gpu::device::all_kernels_host_table() {
  return {kAllKernels, sizeof(kAllKernels) / sizeof(kAllKernels[0])};
}
#endif
