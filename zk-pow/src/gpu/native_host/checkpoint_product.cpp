/*
 * Repacks CheckpointOperands and TileGrid into cpu_product's argument groups and forwards to its
 * checkpoint_fingerprints, mapping Fragment to its Fragment and every other layout to Contiguous.
 */
#include <zk_pow/gpu/native_host.hpp>

#include <zk_pow/cpu_product/checkpoint_product.hpp>

namespace zk_pow::gpu::native_host {

void checkpoint_fingerprints(const CheckpointOperands& op, const TileGrid& grid, std::uint32_t* fingerprints) {
  cpu_product::checkpoint_fingerprints(
      {op.a, op.m, op.lda}, {op.bt, op.n, op.lda}, op.gemm_k, op.rank,
      {grid.h, grid.w, grid.tiles_n,
       grid.layout == TileLayout::Fragment ? cpu_product::TileLayout::Fragment : cpu_product::TileLayout::Contiguous},
      fingerprints);
}

}  // namespace zk_pow::gpu::native_host
