#pragma once
// The kernels whose memory efficiency the counters measure, each run once on
// the emulated device with the counters on, on a small representative shape:
// the warp-MMA K-checkpoint variants, the module's WMMA products and its
// tile-XOR kernels.

#include <quarn_cuda/emu/memory_counters.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zk_pow::efficiency {

struct KernelRun {
  std::string label;  // what ran, with its shape
  quarn_cuda::emu::counters::KernelStats stats;
  double macs = 0;  // multiply-accumulates of the product, 0 for other kernels
  double seconds = 0;
};

// Runs `body` (launches of one kernel) with the counters on and gathers the
// figures of every launch it made; throws std::runtime_error when body fails.
KernelRun counted(std::string label, double macs, const std::function<bool()>& body);

enum class WarpMma { ampere, ada_v2, hopper };
const char* name_of(WarpMma v);

struct ProductShape {
  std::uint32_t m, n, k, rank, h, w;
};

// One launch of the variant's entry point over 256-byte aligned operands.
// `lda_pad` bytes are added to every operand row (a multiple of 16 keeps the
// entry point's alignment rule).
KernelRun run_warp_mma(WarpMma v, const ProductShape& s, std::uint32_t lda_pad = 0);

// The warp-MMA variants on the report's shape.
std::vector<KernelRun> warp_mma_runs();
// The module's WMMA and tile-XOR kernels on their report shapes.
std::vector<KernelRun> module_runs();

}  // namespace zk_pow::efficiency
