/*
 * Declares the probe module's kernels and kernel table so tests can launch them directly or find
 * them by name; ProbeRecord is a four-word struct passed by value.
 */
#pragma once
// The kernels of probe_kernels.cu, for the tests that launch them.

#include <quarn_cuda/platform.cuh>

#include <cstdint>
#include <span>

extern "C" void probe_mma_kernel(const std::int8_t* a, const std::int8_t* bt, const int* c, int* d, int saturate);
extern "C" void probe_ldmatrix_kernel(const std::uint16_t* m, std::uint32_t* out);
extern "C" void probe_sum_kernel(const unsigned int* in, unsigned int* out, int n);

struct ProbeRecord {
  std::uint32_t tile;
  std::uint32_t row;
  std::uint32_t col;
  std::uint32_t zero;
};

std::span<const quarn_cuda::emu::KernelEntry> probe_kernel_table();
