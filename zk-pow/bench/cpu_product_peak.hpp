#pragma once
// The machine's INT8 dot-product peak: the widest multiply-accumulate
// instruction on independent accumulators, no memory traffic.

#include <zk_pow/cpu_product/isa.hpp>

#include <cstdint>

namespace zk_pow::cpu_product::bench {

// Runs `rounds` rounds on one thread; returns the multiply-accumulates done
// (and a value derived from the accumulators so the work is not optimised away).
struct PeakRun {
  std::uint64_t macs = 0;
  std::uint32_t sink = 0;
};
PeakRun int8_peak(Isa isa, std::uint64_t rounds);

}  // namespace zk_pow::cpu_product::bench
