// The nvcc-compiled back-ends in a program on a machine without the NVIDIA
// driver: the program starts, and every entry point refuses the call with its
// own line (none for the two plain products) instead of launching.

#include <quarn_cuda/kcheckpoint/entry_points.h>

#include <cuda_runtime.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zk_pow::native_test {
namespace {

struct Case {
  const char* entry;
  std::function<bool()> call;
  const char* line;  // expected last line up to the runtime's error text; empty: no line
  bool whole = false;  // the line is all of it (no runtime text follows)
};

TEST(NativeWithoutDriver, EveryEntryRefusesWithItsLine) {
  int devices = 0;
  if (cudaGetDeviceCount(&devices) == cudaSuccess && devices > 0) GTEST_SKIP() << "a GPU is present";
  (void)cudaGetLastError();

  alignas(16) static std::int8_t a[256 * 1024];
  alignas(16) static std::int8_t bt[256 * 1024];
  static std::int32_t c[256 * 256];
  static std::uint32_t words[16 * 256];
  const std::vector<Case> cases = {
      {"ampere", [] { return cutlass_gemm_int8_kcheckpoint_ampere(a, bt, words, 256, 256, 1024, 0, 1024, 256, 16, 16, 16, nullptr); },
       "cutlass_gemm_int8_kcheckpoint: cudaFuncSetAttribute(73728 bytes) failed: "},
      {"ada_v2", [] { return cutlass_gemm_int8_kcheckpoint_ada_v2(a, bt, words, 256, 256, 1024, 0, 1024, 256, 16, 16, 16, nullptr); },
       "cutlass_gemm_int8_kcheckpoint_ada_v2: cudaFuncSetAttribute(73728 bytes) failed: "},
      {"hopper", [] { return cutlass_gemm_int8_kcheckpoint_hopper(a, bt, words, 256, 256, 1024, 0, 1024, 256, 4, 64, 64, nullptr); },
       "cutlass_gemm_int8_kcheckpoint_hopper: cudaFuncSetAttribute(73728 bytes) failed: "},
      {"hopper_wgmma", [] { return cutlass_gemm_int8_kcheckpoint_hopper_wgmma(a, bt, words, 256, 256, 1024, 0, 1024, 256, 2, 128, 128, nullptr); },
       "hopper_wgmma: cudaFuncSetAttribute(98432) failed: "},
      {"hopper_persistent", [] { return cutlass_gemm_int8_kcheckpoint_hopper_persistent(a, bt, words, 256, 256, 1024, 0, 1024, 256, 4, 64, 64, nullptr); },
       "hopper_persistent: cudaFuncSetAttribute(98432) failed: "},
      {"hopper_torvex", [] { return cutlass_gemm_int8_kcheckpoint_hopper_torvex(a, bt, words, 256, 256, 1024, 0, 1024, 256, 4, 64, 64, nullptr); },
       "hopper_torvex: cudaFuncSetAttribute(163968) failed: "},
      {"torvex_native", [] { return cutlass_gemm_int8_kcheckpoint_hopper_torvex_native(a, bt, words, nullptr, 256, 256, 1024, 0, 1024, 256, 16, 16, 16, nullptr); },
       "torvex_native: smem attr "},
      // Each tiling has its own kernel; the 2x64 fragment one stores without
      // bounds checks, so its entry takes only whole 256 x 256 blocks.
      {"torvex_native 2x64", [] { return cutlass_gemm_int8_kcheckpoint_hopper_torvex_native(a, bt, words, nullptr, 256, 256, 1024, 0, 1024, 256, 4, 2, 64, nullptr); },
       "torvex_native: smem attr "},
      {"torvex_native 2x64 partial block", [] { return cutlass_gemm_int8_kcheckpoint_hopper_torvex_native(a, bt, words, nullptr, 256, 128, 1024, 0, 1024, 256, 4, 2, 64, nullptr); },
       "torvex_native: cluster launch failed st=11\n", true},
      {"torvex_native 64x64", [] { return cutlass_gemm_int8_kcheckpoint_hopper_torvex_native(a, bt, words, nullptr, 256, 256, 1024, 0, 1024, 256, 4, 64, 64, nullptr); },
       "torvex_native: smem attr "},
      {"accumulate", [] { return cutlass_gemm_int8_accumulate(a, bt, c, 256, 256, 1024, 0, 256, nullptr); }, ""},
      {"tuned", [] { return cutlass_gemm_int8_accumulate_tuned(a, bt, c, 256, 256, 1024, 0, 256, 1, nullptr); }, ""},
      {"xor", [] { return cutlass_gemm_int8_accumulate_xor(a, bt, c, words, 256, 256, 1024, 0, 256, 64, 64, 4, nullptr); },
       "cutlass_gemm_int8_accumulate_xor launch failed: "},
      {"xor_128", [] { return cutlass_gemm_int8_accumulate_xor_128(a, bt, c, words, 256, 256, 1024, 0, 256, 2, 0, nullptr); },
       "cutlass_gemm_int8_accumulate_xor_128_overwrite launch failed: "},
      {"tile probe", [] { return cutlass_gemm_int8_tile_probe(a, bt, c, 256, 256, 1024, 0, 256, 1, 8, nullptr); },
       "cutlass_gemm_int8_tile_probe: unsupported tile_id=8\n", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.entry);
    testing::internal::CaptureStderr();
    const bool ok = k.call();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    const std::string expected = k.line;
    if (expected.empty()) {
      EXPECT_EQ(err, "");
      continue;
    }
    // The last line (CUTLASS may have reported its descriptor failure before it).
    ASSERT_FALSE(err.empty());
    ASSERT_EQ(err.back(), '\n');
    const auto start = err.find_last_of('\n', err.size() - 2);
    const std::string last = err.substr(start == std::string::npos ? 0 : start + 1);
    if (k.whole) {
      EXPECT_EQ(last, expected);
      continue;
    }
    EXPECT_EQ(last.rfind(expected, 0), 0u) << last;
    EXPECT_GT(last.size(), expected.size() + 1) << "the runtime's error text";
  }
}

}  // namespace
}  // namespace zk_pow::native_test
