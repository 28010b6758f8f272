/*
 * Looks up kernels in the module's host table by exact name and runs them through that entry's
 * launch. A missing name or a failed launch becomes a std::runtime_error that names the kernel. It
 * also supplies the repeatable filler bytes the tests build their operands and messages from.
 */
#include "kernel_launch.hpp"

#include <zk_pow/gpu/device/host_kernel_module.hpp>

#include <stdexcept>
#include <string>

namespace zk_pow::kernels_test {

// Linear scan of the table: returns the first entry with that exact name, or null when none has
// it.
const quarn_cuda::emu::KernelEntry* find_kernel(std::string_view name) {
  const auto table = gpu::device::all_kernels_host_table();
  for (std::size_t i = 0; i < table.count; ++i) {
    if (name == table.entries[i].name) return &table.entries[i];
  }
  return nullptr;
}

void launch_entry(std::string_view name, dim3 grid, dim3 block, std::size_t shared_bytes, void** args) {
  const auto* entry = find_kernel(name);
  if (entry == nullptr) throw std::runtime_error("no kernel " + std::string(name));
  const auto result = entry->launch(grid, block, shared_bytes, args);
  if (!result) throw std::runtime_error(std::string(name) + ": " + result.error().message());
}

std::vector<std::int8_t> pseudo_random_bytes(std::size_t count, std::uint64_t seed) {
  std::vector<std::int8_t> out(count);
  // The seed is scrambled before the first step, so seed 0 still starts at state 1. Each output
  // byte is the top 8 bits of the state after one step, so the same count and seed always give the
  // same bytes.
  std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    b = static_cast<std::int8_t>(s >> 56);
  }
  return out;
}

}  // namespace zk_pow::kernels_test
