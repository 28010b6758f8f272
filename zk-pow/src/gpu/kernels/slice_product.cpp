// The per-checkpoint path: one product slice into C, then one fold of C into
// the fingerprints, per checkpoint.

#include <zk_pow/gpu/device/native_entry_points.hpp>
#include <zk_pow/gpu/kernels.hpp>

#include "launch_support.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace zk_pow::gpu::kernels {

using namespace support;
namespace sig = kernel_signatures;

namespace {

template <class T>
T* native_ptr(device::DevicePtr p) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(p));
}

const device::NativeEntryPoints& natives(GpuMinerContext& ctx) { return ctx.device().device().natives(); }

// QUARN_GPU_TILE_XOR_128_THREADS: an unsigned decimal (a leading "+" allowed)
// of 128, 256, 512 or 1024; anything else gives 512.
unsigned tile_xor_128_threads() {
  // Unset gives 512. A leading space makes from_chars stop at once, so " 256" gives 512, as do
  // "300", trailing characters and overflow; "+1024" gives 1024.
  const char* raw = std::getenv("QUARN_GPU_TILE_XOR_128_THREADS");
  if (raw == nullptr) return 512;
  std::string_view text(raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return 512;
  return value == 128 || value == 256 || value == 512 || value == 1024 ? value : 512;
}

}  // namespace

// Accumulates one rank-wide slice of K, starting at i*rank, into C: checkpoint 3 with rank 256
// starts at 768. The switches are tried in order (WMMA, then CUTLASS), and the simple kernel runs
// when neither is set.
quarn::Result<void> launch_int8_gemm(GpuMinerContext& ctx, std::uint64_t i) {
  const auto& b = ctx.buffers();
  const std::uint64_t m = ctx.m(), n = ctx.n(), k = ctx.k(), rank = ctx.rank();
  if (env_set("QUARN_GPU_WMMA_EXPERIMENTAL")) {
    if (m % 16 != 0 || n % 16 != 0) return quarn::Error("WMMA experimental path requires m,n multiples of 16");
    if (rank % 16 != 0) return quarn::Error("WMMA experimental path requires rank multiple of 16");
    // The grid is n/16 by m/16, with one 32-thread block per 16x16 block of C and 1024 bytes of
    // shared memory.
    return launch<sig::int8_wmma_gemm_accumulate_kernel>(ctx, dim(n / 16, m / 16), dim(32), 1024, ptr(b.a_noisy),
                  ptr(b.bt_noisy), ptr(b.c_acc), u32(m), u32(n), u32(k), u32(i * rank), u32(rank));
  }
  if (env_set("QUARN_GPU_CUTLASS_EXPERIMENTAL")) {
    const bool ok = natives(ctx).cutlass_gemm_int8_accumulate(
        native_ptr<const std::int8_t>(b.a_noisy.ptr), native_ptr<const std::int8_t>(b.bt_noisy.ptr),
        native_ptr<std::int32_t>(b.c_acc.ptr), static_cast<int>(m), static_cast<int>(n), static_cast<int>(k),
        static_cast<int>(i * rank), static_cast<int>(rank), nullptr);
    if (!ok) return native_failure(ctx, fmt::format("CUTLASS gemm kslice (k0={}, gemm_k={}) failed", i * rank, rank));
    return {};
  }
  // No vendor GEMM library in this build: the simple kernel is the fallback.
  ++ctx.job().gemm_fallbacks;
  if (env_set("QUARN_GPU_GEMM_STRICT")) {
    return quarn::Error("cuBLASLt gemm failed and QUARN_GPU_GEMM_STRICT=1 is set");
  }
  // One block per row of C, with up to 256 threads.
  return launch<sig::int8_gemm_accumulate_kernel>(ctx, dim(m), dim(std::min<std::uint64_t>(n, 256)), 0, ptr(b.a_noisy),
                ptr(b.bt_noisy), ptr(b.c_acc), u32(m), u32(n), u32(k), u32(i * rank), u32(rank));
}

// The fold kernels are tried from most to least specialized; the x4 kernel is used only when its
// switch is set and n % 512 = 0. Every kernel folds C into the fingerprints for checkpoint i.
quarn::Result<void> launch_tile_xor(GpuMinerContext& ctx, std::uint64_t i) {
  const auto& b = ctx.buffers();
  const std::uint64_t h = ctx.h(), w = ctx.w(), n = ctx.n();
  if (h == 128 && w == 128 && n % 512 == 0 && env_set("QUARN_GPU_TILE_XOR_128_X4")) {
    return launch_tile_xor_128x128_x4(ctx, i);
  }
  if (h == 128 && w == 128 && n % 4 == 0) {
    // One block per tile; the thread count comes from QUARN_GPU_TILE_XOR_128_THREADS.
    return launch<sig::tile_xor_update_128x128_vec4_kernel>(ctx, dim(ctx.tile_count()), dim(tile_xor_128_threads()), 0,
                  ptr(b.c_acc), ptr(b.tile_fingerprints), u32(n), u32(ctx.tiles_n()), u32(i));
  }
  if (n % 4 == 0 && w % 4 == 0) {
    return launch<sig::tile_xor_update_vec4_kernel>(ctx, dim(ctx.tile_count()), dim(256), 0, ptr(b.c_acc),
                                                    ptr(b.tile_fingerprints), u32(ctx.m()), u32(n), u32(h), u32(w),
                                                    u32(ctx.tiles_n()), u32(i));
  }
  return launch<sig::tile_xor_update_kernel>(ctx, dim(ctx.tile_count()), dim(256), 0, ptr(b.c_acc),
                                             ptr(b.tile_fingerprints), u32(ctx.m()), u32(n), u32(h), u32(w),
                                             u32(ctx.tiles_n()), u32(i));
}

quarn::Result<void> launch_tile_xor_128x128_x4(GpuMinerContext& ctx, std::uint64_t i) {
  // With 128-wide tiles, n % 512 = 0 makes tiles_n a multiple of 4, so each block covers four
  // adjacent tiles in a row: n 1024 gives tiles_n 8, which is 2 blocks per tile row.
  if (ctx.h() != 128 || ctx.w() != 128 || ctx.n() % 512 != 0) {
    return quarn::Error("x4 tile_xor requires h=w=128 and n%512=0");
  }
  const auto& b = ctx.buffers();
  return launch<sig::tile_xor_update_128x128_vec4x4_kernel>(ctx, dim(ctx.tiles_n() / 4, ctx.tiles_m()),
                dim(tile_xor_128_threads()), 0, ptr(b.c_acc), ptr(b.tile_fingerprints), u32(ctx.n()),
                u32(ctx.tiles_n()), u32(i));
}

// The 128x128 path folds straight into the fingerprints. Any other tile goes through tile_xor_acc,
// and a finalize kernel then folds that into the fingerprints for checkpoint i.
quarn::Result<void> launch_int8_gemm_cutlass_xor(GpuMinerContext& ctx, std::uint64_t i) {
  const auto& b = ctx.buffers();
  const int m = static_cast<int>(ctx.m()), n = static_cast<int>(ctx.n()), k = static_cast<int>(ctx.k());
  const int rank = static_cast<int>(ctx.rank()), tiles_n = static_cast<int>(ctx.tiles_n());
  const int k0 = static_cast<int>(i * ctx.rank());
  const auto* a = native_ptr<const std::int8_t>(b.a_noisy.ptr);
  const auto* bt = native_ptr<const std::int8_t>(b.bt_noisy.ptr);
  auto* c = native_ptr<std::int32_t>(b.c_acc.ptr);
  if (ctx.h() == 128 && ctx.w() == 128 && ctx.m() % 256 == 0 && ctx.n() % 128 == 0) {
    if (!natives(ctx).cutlass_gemm_int8_accumulate_xor_128(a, bt, c, native_ptr<std::uint32_t>(b.tile_fingerprints.ptr),
                                                           m, n, k, k0, rank, tiles_n, static_cast<int>(i), nullptr)) {
      return native_failure(ctx, "CUTLASS XOR 128 gemm failed");
    }
    return {};
  }
  if (!natives(ctx).cutlass_gemm_int8_accumulate_xor(a, bt, c, native_ptr<std::uint32_t>(b.tile_xor_acc.ptr), m, n, k,
                                                     k0, rank, static_cast<int>(ctx.h()), static_cast<int>(ctx.w()),
                                                     tiles_n, nullptr)) {
    return native_failure(ctx, "CUTLASS XOR gemm failed");
  }
  // One thread per tile, in ceil(tile_count/256) blocks.
  return launch<sig::finalize_tile_xor_accum_kernel>(ctx, dim(ceil_div(ctx.tile_count(), 256)), dim(256), 0,
                ptr(b.tile_xor_acc), ptr(b.tile_fingerprints), u32(ctx.tile_count()), u32(i));
}

quarn::Result<void> launch_int8_gemm_cutlass_xor_128_overwrite(GpuMinerContext& ctx, std::uint64_t i, bool first) {
  // The same shape conditions as the 128 path of launch_int8_gemm_cutlass_xor, checked here as an
  // error.
  if (ctx.h() != 128 || ctx.w() != 128 || ctx.m() % 256 != 0 || ctx.n() % 128 != 0) {
    return quarn::Error("CUTLASS XOR 128 overwrite requires h=w=128, m%256=0, n%128=0");
  }
  const auto& b = ctx.buffers();
  const bool ok = natives(ctx).cutlass_gemm_int8_accumulate_xor_128_overwrite(
      native_ptr<const std::int8_t>(b.a_noisy.ptr), native_ptr<const std::int8_t>(b.bt_noisy.ptr),
      native_ptr<std::int32_t>(b.c_acc.ptr), native_ptr<std::uint32_t>(b.tile_fingerprints.ptr),
      static_cast<int>(ctx.m()), static_cast<int>(ctx.n()), static_cast<int>(ctx.k()),
      static_cast<int>(i * ctx.rank()), static_cast<int>(ctx.rank()), static_cast<int>(ctx.tiles_n()),
      static_cast<int>(i), first ? 1 : 0, nullptr);
  if (!ok) return native_failure(ctx, "CUTLASS XOR 128 overwrite gemm failed");
  return {};
}

}  // namespace zk_pow::gpu::kernels
