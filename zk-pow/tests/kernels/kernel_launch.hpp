#pragma once
// Launching the host build of the module's kernels by name, as the cpu device
// does: the arguments travel as an array of pointers to their values.

#include <quarn_cuda/emu/runtime.hpp>
#include <quarn_cuda/emu/vector_types.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zk_pow::kernels_test {

const quarn_cuda::emu::KernelEntry* find_kernel(std::string_view name);

// Runs the kernel to completion; throws std::runtime_error naming the kernel
// when it is missing or the launch fails. Each argument is passed by address,
// so its type must be the parameter's (use u32/u8/i32 for scalars).
void launch_entry(std::string_view name, dim3 grid, dim3 block, std::size_t shared_bytes, void** args);

template <class... Args>
void launch(std::string_view name, dim3 grid, dim3 block, std::size_t shared_bytes, Args... args) {
  void* pointers[] = {static_cast<void*>(&args)..., nullptr};
  launch_entry(name, grid, block, shared_bytes, pointers);
}

inline std::uint32_t u32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }
inline std::uint8_t u8(std::int64_t v) { return static_cast<std::uint8_t>(v); }
inline std::int32_t i32(std::int64_t v) { return static_cast<std::int32_t>(v); }

inline std::uint32_t ceil_div(std::uint64_t a, std::uint64_t b) { return static_cast<std::uint32_t>((a + b - 1) / b); }

// Deterministic filler bytes (a 64-bit LCG), for operands and messages.
std::vector<std::int8_t> pseudo_random_bytes(std::size_t count, std::uint64_t seed);

template <class T>
std::vector<std::uint8_t> as_bytes(const std::vector<T>& v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(v.data());
  return std::vector<std::uint8_t>(p, p + v.size() * sizeof(T));
}

}  // namespace zk_pow::kernels_test
