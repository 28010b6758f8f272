#pragma once
// Host versions of the native back-ends' C entry points, for the cpu device:
// the same signatures, shape checks and failure lines as the nvcc-compiled
// products, computing the same C and fingerprints on the CPU (the fused
// K-checkpoint product through zk_pow::cpu_product). Device pointers are host
// addresses on that device.

#include <zk_pow/gpu/device/native_entry_points.hpp>

#include <cstdint>

namespace zk_pow::gpu::native_host {

// The table the cpu device hands out as its natives().
const device::NativeEntryPoints& entry_points();

enum class TileLayout {
  Contiguous,  // h x w blocks of C
  Fragment,    // 2 x 64 accumulator fragments of a 64 x 256 warp-group product
};

// C = A · Btᵀ over gemm_k columns, both operands read with row stride lda.
struct CheckpointOperands {
  const std::int8_t* a = nullptr;
  const std::int8_t* bt = nullptr;
  std::uint64_t m = 0;
  std::uint64_t n = 0;
  std::uint64_t lda = 0;
  std::uint64_t gemm_k = 0;
  std::uint64_t rank = 0;
};

struct TileGrid {
  std::uint64_t h = 0;
  std::uint64_t w = 0;
  std::uint64_t tiles_n = 0;
  TileLayout layout = TileLayout::Contiguous;
};

// The fused K-checkpoint product: after every rank columns of K, every tile's
// XOR of the running C is folded into its fingerprint (slot q mod 16, rotated
// by 13 before the XOR). Tile t owns fingerprints[16t .. 16t+15]. Elements
// that no tile of the grid covers are skipped. This is the one place the cpu
// device multiplies whole attempts, so a faster product replaces only this.
void checkpoint_fingerprints(const CheckpointOperands& operands, const TileGrid& grid, std::uint32_t* fingerprints);

}  // namespace zk_pow::gpu::native_host
