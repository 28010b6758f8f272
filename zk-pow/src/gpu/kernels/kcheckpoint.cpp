// The fused product: every checkpoint of an attempt in one back-end call.

#include <zk_pow/gpu/device/native_entry_points.hpp>
#include <zk_pow/gpu/kcheckpoint_variant.hpp>
#include <zk_pow/gpu/kernels.hpp>

#include "launch_support.hpp"

#include <quarn/log.hpp>

#include <mutex>

namespace zk_pow::gpu::kernels {

namespace kv = kcheckpoint_variant;

// Runs every checkpoint of an attempt in one native call, on the variant from launch_variant. The
// checks repeat the conditions of shape_refusal, so a direct call returns an error instead of
// handing an unsupported shape to a back-end.
quarn::Result<void> launch_int8_gemm_cutlass_kcheckpoint(GpuMinerContext& ctx) {
  const std::uint64_t m = ctx.m(), n = ctx.n(), k = ctx.k(), rank = ctx.rank(), h = ctx.h(), w = ctx.w();
  const bool tile_ok = (h == 2 && w == 64) || (h == 16 && w == 16) || (h % 64 == 0 && w % 64 == 0);
  if (!tile_ok || m % 256 != 0 || n % 128 != 0) {
    return quarn::Error("CUTLASS K-checkpoint requires tile 16x16 or h%64=0,w%64=0, plus m%256=0,n%128=0");
  }
  if (m % h != 0 || n % w != 0) return quarn::Error("CUTLASS K-checkpoint requires m%h=0, n%w=0");
  if (rank % 64 != 0) return quarn::Error("CUTLASS K-checkpoint requires rank%64=0");
  if (k % rank != 0) return quarn::Error("CUTLASS K-checkpoint requires k%rank=0");

  const std::uint32_t variant = kv::launch_variant(ctx);
  // Logged once per process, for whichever GPU and variant come first; a later, different variant
  // is not logged.
  static std::once_flag logged;
  std::call_once(logged, [&] {
    quarn::log::get("zk_pow::gpu::kernels")
        ->debug("K-checkpoint variant: {} (cc {}.{}, tile {}x{})", kv::kVariantNames[variant], ctx.cc_major(),
                ctx.cc_minor(), h, w);
  });

  const auto& b = ctx.buffers();
  // The native entry points take typed raw pointers, so the device addresses are reinterpreted
  // without being copied.
  const auto* a = reinterpret_cast<const std::int8_t*>(static_cast<std::uintptr_t>(b.a_noisy.ptr));
  const auto* bt = reinterpret_cast<const std::int8_t*>(static_cast<std::uintptr_t>(b.bt_noisy.ptr));
  auto* fingerprints = reinterpret_cast<std::uint32_t*>(static_cast<std::uintptr_t>(b.tile_fingerprints.ptr));
  // The shape is narrowed to int for the native signatures.
  const int im = static_cast<int>(m), in = static_cast<int>(n), ik = static_cast<int>(k);
  const int irank = static_cast<int>(rank), tiles_n = static_cast<int>(ctx.tiles_n());
  const int ih = static_cast<int>(h), iw = static_cast<int>(w);

  const device::NativeEntryPoints& natives = ctx.device().device().natives();
  bool ok = false;
  // The native variant alone takes the extra partials buffer, so it has its own call apart from
  // the table.
  if (variant == kv::kTorvexNative) {
    auto* partials = reinterpret_cast<std::uint32_t*>(static_cast<std::uintptr_t>(b.native_partials.ptr));
    ok = natives.cutlass_gemm_int8_kcheckpoint_hopper_torvex_native(a, bt, fingerprints, partials, im, in, ik, 0, ik,
                                                                    irank, tiles_n, ih, iw, nullptr);
  } else {
    // The table is indexed directly by variant, so its order must follow the numbering of the
    // variant constants.
    const device::KCheckpointFn backends[] = {
        natives.cutlass_gemm_int8_kcheckpoint_ampere,           natives.cutlass_gemm_int8_kcheckpoint_ada_v2,
        natives.cutlass_gemm_int8_kcheckpoint_hopper,           natives.cutlass_gemm_int8_kcheckpoint_hopper_wgmma,
        natives.cutlass_gemm_int8_kcheckpoint_hopper_persistent, natives.cutlass_gemm_int8_kcheckpoint_hopper_torvex};
    ok = backends[variant](a, bt, fingerprints, im, in, ik, 0, ik, irank, tiles_n, ih, iw, nullptr);
  }
  // native_failure synchronizes first, so an earlier device fault is reported as the cause when
  // there is one.
  if (!ok) {
    return support::native_failure(
        ctx, fmt::format("CUTLASS K-checkpoint gemm failed for variant {}", kv::kVariantNames[variant]));
  }
  return {};
}

}  // namespace zk_pow::gpu::kernels
