#pragma once
// What every launcher shares: kernel launches by name with typed arguments,
// environment switches, 32-bit shape values and short-lived device copies.

#include <zk_pow/gpu/context.hpp>
#include <zk_pow/gpu/kernel_names.hpp>
#include <zk_pow/gpu/kernel_signatures.hpp>

#include <quarn/error.hpp>

#include <algorithm>
#include <cstdint>
#include <span>
#include <type_traits>
#include <string_view>
#include <utility>

namespace zk_pow::gpu::kernels::support {

// "Set" means present with any value; read at every call, never cached.
bool env_set(const char* name);

// Shape values travel to the kernels as their low 32 bits.
inline std::uint32_t u32(std::uint64_t value) { return static_cast<std::uint32_t>(value); }

// Element counts a kernel walks with a 32-bit bound; a larger count would be
// cut to its low bits and leave the rest of the buffer untouched.
inline quarn::Result<std::uint32_t> count32(std::uint64_t count, std::string_view what) {
  if (count > 0xFFFFFFFFULL) {
    return quarn::Error::format("{} of {} elements exceeds the kernels' 32-bit counts", what, count);
  }
  return static_cast<std::uint32_t>(count);
}

inline std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

inline device::Dim3 dim(std::uint64_t x, std::uint64_t y = 1) {
  return device::Dim3{static_cast<unsigned>(x), static_cast<unsigned>(y), 1};
}

template <class T>
device::DevicePtr ptr(const DeviceBuffer<T>& buffer) {
  return buffer.ptr;
}

template <class T>
T* host_view(const DeviceBuffer<T>& buffer) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(buffer.ptr));
}

// Launches a kernel of the module "all" (a type of kernel_signatures). The
// arguments must have exactly the types of its parameter list, so a value of
// the wrong width cannot reach the driver.
template <class Kernel, class... Args>
quarn::Result<void> launch(GpuMinerContext& ctx, device::Dim3 grid, device::Dim3 block, unsigned shared_bytes,
                           Args... args) {
  static_assert(std::is_same_v<typename Kernel::Params, ParamList<Args...>>,
                "the arguments do not match the kernel's parameter list");
  ArgumentPack<Args...> pack(args...);
  return ctx.device().launch(kAllKernelsModule, Kernel::name, grid, block, shared_bytes, pack.pointers());
}

// A fresh device allocation holding a copy of host bytes, freed when the
// launch that reads it has been enqueued (the stream orders the free after it).
class TemporaryCopy {
 public:
  static quarn::Result<TemporaryCopy> upload(GpuMinerContext& ctx, std::span<const std::uint8_t> bytes);
  TemporaryCopy(TemporaryCopy&& other) noexcept : ctx_(other.ctx_), ptr_(std::exchange(other.ptr_, 0)) {}
  TemporaryCopy& operator=(TemporaryCopy&&) = delete;
  ~TemporaryCopy();
  device::DevicePtr ptr() const { return ptr_; }

 private:
  TemporaryCopy(GpuMinerContext& ctx, device::DevicePtr ptr) : ctx_(&ctx), ptr_(ptr) {}
  GpuMinerContext* ctx_;
  device::DevicePtr ptr_;
};

// The error for a native back-end that returned false. It reports only that
// (and a line on standard error); a fault of earlier device work is sticky in
// the context, so the context's own state becomes the cause when there is one.
quarn::Error native_failure(GpuMinerContext& ctx, std::string message);

// A uniform word from the thread's cryptographically secure generator.
std::uint32_t random_u32();

// attempt_key = BLAKE3(b_seed || root); uploads root to a_root and the key to attempt_key.
quarn::Result<void> commit_a_root(GpuMinerContext& ctx, const Bytes32& root);

}  // namespace zk_pow::gpu::kernels::support
