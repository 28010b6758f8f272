#pragma once
// The machine's INT8 dot-product peak: the widest multiply-accumulate
// instruction on independent accumulators, no memory traffic.

#include <zk_pow/cpu_product/isa.hpp>

#include <cstdint>

namespace zk_pow::cpu_product::bench {

// Runs `rounds` rounds on the calling thread; returns the multiply-accumulates done.
std::uint64_t int8_peak(Isa isa, std::uint64_t rounds);

}  // namespace zk_pow::cpu_product::bench
