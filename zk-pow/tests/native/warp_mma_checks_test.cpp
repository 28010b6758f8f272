// The warp-MMA entry points refuse what their kernels cannot run, with one line
// on standard error, in the order of their checks, and launch nothing.

#include <quarn_cuda/kcheckpoint/entry_points.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zk_pow::native_test {
namespace {

using EntryFn = bool (*)(QUARN_KCHECKPOINT_PARAMS);

// The defaults every case starts from; each case sets only the fields it names. gemm_k 256 over
// rank 64 is four checkpoints.
struct Args {
  int m = 256;
  int n = 128;
  int lda = 256;
  int k_begin = 0;
  int gemm_k = 256;
  int rank = 64;
  int tiles_n = 8;
  int h = 16;
  int w = 16;
};

struct Case {
  const char* what;
  EntryFn entry;
  Args args;
  const char* message;  // the whole of standard error
};

// The cases pin the order of checks: the tile comes before the rank, and rank 96 fails %64 before
// any K test. Ranks 2048 and 192 pass %64 and divide their K, then fail on ckpt_iters, which the
// messages give as rank/64 (32 and 3). m = 0 passes every shape check and is refused only by the
// emulated launch, yet it must still print one line and return false.
TEST(WarpMmaKCheckpoint, RefusalsPrintTheirLineAndLaunchNothing) {
  namespace emu = quarn_native_emu;
  const Case cases[] = {
      {"tile 32x32", &emu::cutlass_gemm_int8_kcheckpoint, {.h = 32, .w = 32},
       "cutlass_gemm_int8_kcheckpoint: h (32) and w (32) must be 16x16 or multiples of 64/64\n"},
      {"tile 16x64", &emu::cutlass_gemm_int8_kcheckpoint_ada_v2, {.h = 16, .w = 64},
       "cutlass_gemm_int8_kcheckpoint_ada_v2: h (16) and w (64) must be 16x16 or multiples of 64/64\n"},
      {"hopper has no 16x16 epilogue", &emu::cutlass_gemm_int8_kcheckpoint_hopper, {},
       "cutlass_gemm_int8_kcheckpoint_hopper: h (16) and w (16) must be multiples of 64/64\n"},
      {"the tile is checked before the rank", &emu::cutlass_gemm_int8_kcheckpoint_hopper, {.rank = 96, .h = 16, .w = 16},
       "cutlass_gemm_int8_kcheckpoint_hopper: h (16) and w (16) must be multiples of 64/64\n"},
      {"rank 96", &emu::cutlass_gemm_int8_kcheckpoint_ada_v2, {.rank = 96},
       "cutlass_gemm_int8_kcheckpoint_ada_v2: rank (96) must be a multiple of 64\n"},
      {"rank 0", &emu::cutlass_gemm_int8_kcheckpoint, {.rank = 0},
       "cutlass_gemm_int8_kcheckpoint: rank (0) must be a multiple of 64\n"},
      {"gemm_k 1000", &emu::cutlass_gemm_int8_kcheckpoint_hopper, {.gemm_k = 1000, .h = 64, .w = 64},
       "cutlass_gemm_int8_kcheckpoint_hopper: gemm_k (1000) must be a multiple of rank (64)\n"},
      {"rank 2048", &emu::cutlass_gemm_int8_kcheckpoint_ampere, {.gemm_k = 4096, .rank = 2048},
       "cutlass_gemm_int8_kcheckpoint: unsupported ckpt_iters=32 (rank=2048)\n"},
      {"rank 192", &emu::cutlass_gemm_int8_kcheckpoint, {.gemm_k = 384, .rank = 192},
       "cutlass_gemm_int8_kcheckpoint: unsupported ckpt_iters=3 (rank=192)\n"},
      {"unaligned K window", &emu::cutlass_gemm_int8_kcheckpoint, {.k_begin = 8},
       "cutlass_gemm_int8_kcheckpoint: operands must be 16-byte aligned (lda=256 k_begin=8)\n"},
      {"empty grid", &emu::cutlass_gemm_int8_kcheckpoint_ada_v2, {.m = 0},
       "cutlass_gemm_int8_kcheckpoint_ada_v2 launch failed: kcheckpoint_kernel: invalid grid dimensions (0, 1, 1)\n"},
  };
  // Big enough for every case's K (at most 4096 bytes per row); the contents never matter, since
  // nothing may run.
  std::vector<std::int8_t> a(256 * 4096), bt(128 * 4096);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 16 words for each of the default shape's (256/16) x (128/16) = 128 tiles, filled with a
    // pattern that must come back unchanged to show nothing was written.
    std::vector<std::uint32_t> fingerprints(16 * 128, 0x5A5A5A5Au);
    const Args& x = c.args;
    testing::internal::CaptureStderr();
    const bool ok = c.entry(a.data(), bt.data(), fingerprints.data(), x.m, x.n, x.lda, x.k_begin, x.gemm_k, x.rank,
                            x.tiles_n, x.h, x.w, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_FALSE(ok);
    EXPECT_EQ(fingerprints, std::vector<std::uint32_t>(16 * 128, 0x5A5A5A5Au));
  }
}

}  // namespace
}  // namespace zk_pow::native_test
