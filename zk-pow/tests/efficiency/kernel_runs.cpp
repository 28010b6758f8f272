/*
 * Runs emulated CUDA kernels with the emulator's counters on and packs each result into a
 * KernelRun with a label, a multiply-accumulate count, wall-clock seconds and summed counter
 * stats. counted() is the shared wrapper every run goes through. run_warp_mma picks one of three
 * checkpoint entry points and sizes its operands from a ProductShape. warp_mma_runs and
 * module_runs fill 256-byte-aligned Buffers and hand each launch to counted as a bool-returning
 * body.
 */
#include "kernel_runs.hpp"

#include "kernel_launch.hpp"

#include <quarn_cuda/kcheckpoint/entry_points.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace zk_pow::efficiency {

namespace counters = quarn_cuda::emu::counters;
using kernels_test::ceil_div;
using kernels_test::launch;
using kernels_test::u32;

namespace {

// Device buffers start on 256-byte boundaries, as the driver's allocations do,
// so that sector figures are the ones a GPU sees.
struct Buffer {
  // Releases with std::free, matching the aligned_alloc that allocated the memory.
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  std::unique_ptr<void, Free> memory;
  std::size_t bytes;

  // Rounds the size up to a multiple of 256, as aligned_alloc requires of its size argument, so
  // 1000 becomes 1024; bytes keeps the size asked for, and a null result throws.
  explicit Buffer(std::size_t n) : memory(std::aligned_alloc(256, (n + 255) / 256 * 256)), bytes(n) {
    if (!memory) throw std::bad_alloc();
  }
  // Views the memory as T with no size check.
  template <class T>
  T* as() const {
    return static_cast<T*>(memory.get());
  }
};

// A Buffer filled with n pseudo-random bytes for the given seed.
Buffer random_bytes(std::size_t n, std::uint64_t seed) {
  Buffer b(n);
  const auto bytes = kernels_test::pseudo_random_bytes(n, seed);
  std::copy(bytes.begin(), bytes.end(), b.as<std::int8_t>());
  return b;
}

// Output buffers start zeroed.
Buffer zeros(std::size_t n) {
  Buffer b(n);
  std::fill_n(b.as<unsigned char>(), n, 0);
  return b;
}

// For {512, 256, 1024, 256, 64, 64} this gives "m512 n256 k1024 r256 64x64".
std::string shape_text(const ProductShape& s) {
  return "m" + std::to_string(s.m) + " n" + std::to_string(s.n) + " k" + std::to_string(s.k) + " r" +
         std::to_string(s.rank) + " " + std::to_string(s.h) + "x" + std::to_string(s.w);
}

}  // namespace

// Counters are reset and enabled only around body, and the timing covers only body. An exception
// disables the counters and is rethrown without building a run; a false result throws with the
// label. Each snapshot entry is added into stats and its name joined with "+", so kernels A then B
// give "A+B". The final reset leaves nothing for the next call.
KernelRun counted(std::string label, double macs, const std::function<bool()>& body) {
  counters::reset();
  counters::set_enabled(true);
  const auto start = std::chrono::steady_clock::now();
  bool ok = false;
  try {
    ok = body();
  } catch (...) {
    counters::set_enabled(false);
    throw;
  }
  const auto end = std::chrono::steady_clock::now();
  counters::set_enabled(false);
  if (!ok) throw std::runtime_error(label + ": the launch failed");
  KernelRun run;
  run.label = std::move(label);
  run.macs = macs;
  run.seconds = std::chrono::duration<double>(end - start).count();
  for (const auto& k : counters::snapshot()) {
    run.stats.add(k);
    run.stats.name = run.stats.name.empty() ? k.name : run.stats.name + "+" + k.name;
  }
  counters::reset();
  return run;
}

// Fallback for a value outside the three enumerators.
const char* name_of(WarpMma v) {
  switch (v) {
    case WarpMma::ampere: return "ampere";
    case WarpMma::ada_v2: return "ada_v2";
    case WarpMma::hopper: return "hopper";
  }
  return "?";
}

// Both operands use lda = k + lda_pad as their row stride. The label's template argument is rank /
// 64, which is 4 for rank 256. fingerprints holds 16 u32 per h by w tile: for m 512, n 256 and
// 64x64 tiles that is 8 · 4 · 16 · 4 = 2048 bytes. macs is m · n · k.
KernelRun run_warp_mma(WarpMma v, const ProductShape& s, std::uint32_t lda_pad) {
  using Entry = bool (*)(QUARN_KCHECKPOINT_PARAMS);
  const Entry entry = v == WarpMma::ampere   ? &quarn_native_emu::cutlass_gemm_int8_kcheckpoint_ampere
                      : v == WarpMma::ada_v2 ? &quarn_native_emu::cutlass_gemm_int8_kcheckpoint_ada_v2
                                             : &quarn_native_emu::cutlass_gemm_int8_kcheckpoint_hopper;
  const std::uint32_t lda = s.k + lda_pad;
  const Buffer a = random_bytes(std::size_t{s.m} * lda, 11);
  const Buffer bt = random_bytes(std::size_t{s.n} * lda, 12);
  const std::uint32_t tiles_n = s.n / s.w;
  Buffer fingerprints = zeros(std::size_t{16} * (s.m / s.h) * tiles_n * 4);
  return counted(std::string(name_of(v)) + " kcheckpoint_kernel<" + std::to_string(s.rank / 64) + "> " +
                     shape_text(s) + (lda_pad ? " lda+" + std::to_string(lda_pad) : ""),
                 double(s.m) * s.n * s.k, [&] {
                   return entry(a.as<std::int8_t>(), bt.as<std::int8_t>(), fingerprints.as<std::uint32_t>(),
                                int(s.m), int(s.n), int(lda), 0, int(s.k), int(s.rank), int(tiles_n), int(s.h),
                                int(s.w), nullptr);
                 });
}

// The Ampere run uses 16x16 tiles and the other two 64x64, on the same m, n, k and rank.
std::vector<KernelRun> warp_mma_runs() {
  const ProductShape s{512, 256, 1024, 256, 64, 64};
  const ProductShape s16{512, 256, 1024, 256, 16, 16};
  return {run_warp_mma(WarpMma::ampere, s16), run_warp_mma(WarpMma::ada_v2, s), run_warp_mma(WarpMma::hopper, s)};
}

std::vector<KernelRun> module_runs() {
  std::vector<KernelRun> runs;
  // Turns a void launcher into the bool body that counted expects; it always returns true, so a
  // failure shows only as an exception.
  const auto wrap = [](auto f) {
    return [f] {
      f();
      return true;
    };
  };
  {  // the WMMA slice product of the launch layer's experimental path
    const std::uint32_t m = 128, n = 128, k = 256;
    const Buffer a = random_bytes(std::size_t{m} * k, 21);
    const Buffer bt = random_bytes(std::size_t{n} * k, 22);
    Buffer c = zeros(std::size_t{m} * n * 4);
    runs.push_back(counted("int8_wmma_gemm_accumulate_kernel m128 n128 k256", double(m) * n * k, wrap([&] {
                             // One 32-thread block per 16x16 block of C, 8 by 8 blocks here.
                             launch("int8_wmma_gemm_accumulate_kernel", dim3(n / 16, m / 16), dim3(32), 0,
                                    a.as<const std::int8_t>(), bt.as<const std::int8_t>(), c.as<std::int32_t>(), m, n,
                                    k, 0u, k);
                           })));
  }
  for (const bool staged : {false, true}) {  // tile-local 64x64 products, all checkpoints in one launch
    const std::uint32_t m = 128, n = 128, k = 512, rank = 128, tiles_n = n / 64;
    const Buffer a = random_bytes(std::size_t{m} * k, 31);
    const Buffer bt = random_bytes(std::size_t{n} * k, 32);
    // 16 u32 per 64x64 tile, for 2 by 2 tiles.
    Buffer fp = zeros(std::size_t{16} * (m / 64) * tiles_n * 4);
    const char* name = staged ? "tile_local_wmma_64x64_staged_kernel" : "tile_local_wmma_64x64_kernel";
    runs.push_back(counted(std::string(name) + " m128 n128 k512 r128", double(m) * n * k, wrap([&] {
                             // The staged variant passes 20576 bytes of dynamic shared memory; the
                             // plain one passes none.
                             launch(name, dim3(n / 64, m / 64), dim3(512), staged ? 20576 : 0,
                                    a.as<const std::int8_t>(), bt.as<const std::int8_t>(), fp.as<std::uint32_t>(), m,
                                    n, k, rank, tiles_n);
                           })));
  }
  {  // tile XOR of C after a checkpoint
    const std::uint32_t m = 256, n = 512;
    const Buffer c = random_bytes(std::size_t{m} * n * 4, 41);
    // Sized for 16x16 tiles, 16 · 32 = 512 tiles, the most any launch below needs, so every run
    // shares this buffer.
    Buffer fp = zeros(std::size_t{16} * (m / 16) * (n / 16) * 4);
    for (const std::uint32_t side : {16u, 64u}) {
      for (const bool vec : {false, true}) {
        const std::uint32_t tiles_n = n / side;
        // One 256-thread block per tile: 512 tiles for side 16, 32 for side 64.
        const std::uint32_t tiles = (m / side) * tiles_n;
        const char* name = vec ? "tile_xor_update_vec4_kernel" : "tile_xor_update_kernel";
        // macs is 0 because these runs count no multiply-accumulates.
        runs.push_back(counted(std::string(name) + " m256 n512 " + std::to_string(side) + "x" + std::to_string(side),
                               0, wrap([&] {
                                 launch(name, dim3(tiles), dim3(256), 0, c.as<const std::int32_t>(),
                                        fp.as<std::uint32_t>(), m, n, side, side, tiles_n, 0u);
                               })));
      }
    }
    runs.push_back(counted("tile_xor_update_128x128_vec4_kernel m256 n512 T512", 0, wrap([&] {
                             launch("tile_xor_update_128x128_vec4_kernel", dim3((m / 128) * (n / 128)), dim3(512), 0,
                                    c.as<const std::int32_t>(), fp.as<std::uint32_t>(), n, n / 128, 0u);
                           })));
    // A grid of n / 512 by m / 128 blocks (1 by 2 here), against the (m / 128) · (n / 128) = 8
    // blocks of the vec4 kernel above.
    runs.push_back(counted("tile_xor_update_128x128_vec4x4_kernel m256 n512 T512", 0, wrap([&] {
                             launch("tile_xor_update_128x128_vec4x4_kernel", dim3(n / 512, m / 128), dim3(512), 0,
                                    c.as<const std::int32_t>(), fp.as<std::uint32_t>(), n, n / 128, 0u);
                           })));
  }
  return runs;
}

}  // namespace zk_pow::efficiency
