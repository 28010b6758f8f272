// wmma, mma.sync m16n8k32 and ldmatrix against plain loops.

#include "launch.hpp"
#include "probe_kernels.hpp"

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using quarn_cuda::emu::testing::launch;
using quarn_cuda::emu::testing::succeeded;
namespace wmma = nvcuda::wmma;

// Checks the emulated tensor-core paths against scalar loops: a wmma 16x16x16 8-bit product in
// four layout combinations, the probe module's mma m16n8k32 kernel with and without saturation,
// and its ldmatrix forms. random_values gives each case seeded, repeatable data over T's whole
// range. Each check launches one warp and recomputes every output in plain integer arithmetic.
template <class T>
std::vector<T> random_values(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  // The distribution runs over int because the standard does not allow character types as its
  // parameter; the bounds of every 8- and 16-bit type used here fit in int.
  std::uniform_int_distribution<int> dist(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  std::vector<T> v(n);
  for (auto& x : v) x = static_cast<T>(dist(gen));
  return v;
}

// D = A * B + C for 16x16 tiles stored with the given leading dimension (40)
// and layouts; C and D in the accumulator's memory layout.
template <class T, class LayoutA, class LayoutB>
__global__ void wmma_kernel(const T* a, const T* b, const int* c, int* d, wmma::layout_t c_layout) {
  wmma::fragment<wmma::matrix_a, 16, 16, 16, T, LayoutA> fa;
  wmma::fragment<wmma::matrix_b, 16, 16, 16, T, LayoutB> fb;
  wmma::fragment<wmma::accumulator, 16, 16, 16, int> fc;
  wmma::load_matrix_sync(fa, a, 40);
  wmma::load_matrix_sync(fb, b, 40);
  // The accumulator fragment has no layout of its own, so C's memory layout is passed at load and
  // again at store.
  wmma::load_matrix_sync(fc, c, 40, c_layout);
  wmma::mma_sync(fc, fa, fb, fc);
  wmma::store_matrix_sync(d, fc, 40, c_layout);
}

struct WmmaCase {
  std::string name;
  bool a_col_major;
  bool b_col_major;
  bool c_col_major;
  bool is_signed;
};

// Index into a tile with leading dimension 40; (2, 3) is 83 row-major and 122 column-major.
std::size_t at(int row, int col, bool col_major) { return col_major ? col * 40 + row : row * 40 + col; }

template <class T, class LA, class LB>
void check_wmma(const WmmaCase& w) {
  const auto a = random_values<T>(16 * 40, 1);
  const auto b = random_values<T>(16 * 40, 2);
  // C comes from the int16 range so the reference sums stay inside int: sixteen 8-bit products add
  // at most 16 * 255 * 255 = 1040400.
  const auto c = random_values<std::int16_t>(16 * 40, 3);
  std::vector<int> c32(c.begin(), c.end());
  std::vector<int> d(16 * 40, 0);
  const auto layout = w.c_col_major ? wmma::mem_col_major : wmma::mem_row_major;
  ASSERT_TRUE(succeeded(launch("wmma_kernel", dim3(1), dim3(32), 0, wmma_kernel<T, LA, LB>, a.data(), b.data(),
                               c32.data(), d.data(), layout)));
  for (int m = 0; m < 16; ++m) {
    for (int n = 0; n < 16; ++n) {
      int expected = c32[at(m, n, w.c_col_major)];
      for (int k = 0; k < 16; ++k) expected += int{a[at(m, k, w.a_col_major)]} * int{b[at(k, n, w.b_col_major)]};
      EXPECT_EQ(d[at(m, n, w.c_col_major)], expected) << "(" << m << ", " << n << ")";
    }
  }
}

template <class T>
void check_wmma_layouts(const WmmaCase& w) {
  if (w.a_col_major && w.b_col_major) check_wmma<T, wmma::col_major, wmma::col_major>(w);
  if (w.a_col_major && !w.b_col_major) check_wmma<T, wmma::col_major, wmma::row_major>(w);
  if (!w.a_col_major && w.b_col_major) check_wmma<T, wmma::row_major, wmma::col_major>(w);
  if (!w.a_col_major && !w.b_col_major) check_wmma<T, wmma::row_major, wmma::row_major>(w);
}

class Wmma : public ::testing::TestWithParam<WmmaCase> {};

TEST_P(Wmma, ProductMatchesPlainLoops) {
  if (GetParam().is_signed) {
    check_wmma_layouts<signed char>(GetParam());
  } else {
    check_wmma_layouts<unsigned char>(GetParam());
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, Wmma,
                         ::testing::Values(WmmaCase{"s8_row_col_row", false, true, false, true},
                                           WmmaCase{"s8_row_row_col", false, false, true, true},
                                           WmmaCase{"s8_col_col_row", true, true, false, true},
                                           WmmaCase{"u8_col_row_col", true, false, true, false}),
                         [](const ::testing::TestParamInfo<WmmaCase>& info) { return info.param.name; });

// d is the kernel's output and exact holds the same sums in 64 bits, so callers can see which ones
// leave the int range.
struct MmaResult {
  std::vector<int> d;
  std::vector<std::int64_t> exact;
};

// a is 16x32 row-major, bt holds B transposed as 8 rows of 32 so both are read along k, and c is
// 16x8 row-major with element i set to c_base + i.
MmaResult run_probe_mma(std::uint32_t seed, int c_base, int saturate) {
  const auto a = random_values<std::int8_t>(16 * 32, seed);
  const auto bt = random_values<std::int8_t>(8 * 32, seed + 1);
  std::vector<int> c(16 * 8);
  for (int i = 0; i < 16 * 8; ++i) c[i] = c_base + i;
  MmaResult r{std::vector<int>(16 * 8), std::vector<std::int64_t>(16 * 8)};
  const quarn::Result<void> run = launch("probe_mma_kernel", dim3(1), dim3(32), 0, probe_mma_kernel, a.data(),
                                         bt.data(), c.data(), r.d.data(), saturate);
  // This is EXPECT rather than ASSERT because GoogleTest's ASSERT macros only work in functions
  // returning void.
  EXPECT_TRUE(succeeded(run));
  for (int m = 0; m < 16; ++m) {
    for (int n = 0; n < 8; ++n) {
      std::int64_t sum = c[8 * m + n];
      for (int k = 0; k < 32; ++k) sum += int{a[32 * m + k]} * int{bt[32 * n + k]};
      r.exact[8 * m + n] = sum;
    }
  }
  return r;
}

TEST(WarpMma, M16n8k32ThroughCpAsyncAndLdmatrixMatchesPlainLoops) {
  for (std::uint32_t seed : {11u, 12u, 13u}) {
    const MmaResult r = run_probe_mma(seed, -1000, 0);
    for (int i = 0; i < 16 * 8; ++i) EXPECT_EQ(r.d[i], r.exact[i]) << "element " << i << " seed " << seed;
  }
}

TEST(WarpMma, SatfiniteClampsWherePlainAccumulationWraps) {
  // C then ranges from INT_MAX - 128 to INT_MAX - 1, while 32 int8 products move a sum by at most
  // 32 * 16384 = 524288 either way. Some exact sums therefore pass INT_MAX and others do not.
  const int near_max = std::numeric_limits<int>::max() - 16 * 8;
  const MmaResult wrapped = run_probe_mma(21, near_max, 0);
  const MmaResult clamped = run_probe_mma(21, near_max, 1);
  int overflowed = 0;
  int inside = 0;
  for (int i = 0; i < 16 * 8; ++i) {
    const std::int64_t exact = wrapped.exact[i];
    overflowed += exact > std::numeric_limits<int>::max();
    inside += exact <= std::numeric_limits<int>::max();
    // Without saturation the result is the exact sum reduced modulo 2^32.
    EXPECT_EQ(wrapped.d[i], static_cast<int>(static_cast<std::uint32_t>(exact))) << i;
    EXPECT_EQ(clamped.d[i], std::min<std::int64_t>(exact, std::numeric_limits<int>::max())) << i;
  }
  EXPECT_GT(overflowed, 0) << "the case must reach past the 32-bit range";
  EXPECT_GT(inside, 0) << "and keep some sums inside it";
}

// ldmatrix of the 16-bit transpose of four matrices equals ldmatrix.trans
// of the matrices; the plain form follows the fragment layout of mma's A.
TEST(WarpMma, LdmatrixFormsFollowTheirLayouts) {
  const auto m = random_values<std::uint16_t>(4 * 64, 5);
  std::vector<std::uint16_t> mt(4 * 64);
  for (int i = 0; i < 4; ++i) {
    for (int r = 0; r < 8; ++r) {
      // mt holds each 8x8 matrix transposed within its own 64-element block.
      for (int c = 0; c < 8; ++c) mt[64 * i + 8 * c + r] = m[64 * i + 8 * r + c];
    }
  }
  // Six forms, 32 lanes and 4 registers make 768 words; the marker remains in the registers a form
  // does not load.
  std::vector<std::uint32_t> out(6 * 128, 0xdeadbeefu);
  std::vector<std::uint32_t> out_t(6 * 128, 0xdeadbeefu);
  ASSERT_TRUE(
      succeeded(launch("probe_ldmatrix_kernel", dim3(1), dim3(32), 0, probe_ldmatrix_kernel, m.data(), out.data())));
  ASSERT_TRUE(succeeded(
      launch("probe_ldmatrix_kernel", dim3(1), dim3(32), 0, probe_ldmatrix_kernel, mt.data(), out_t.data())));
  for (int lane = 0; lane < 32; ++lane) {
    for (int reg = 0; reg < 4; ++reg) {
      const int row = lane / 4;
      const int col = 2 * (lane % 4);
      // Lane l gets row l / 4 and columns 2 * (l % 4) and the next one, with the first element in
      // the low half. For example, lane 13 gets row 3, columns 2 and 3.
      const std::uint32_t plain = m[64 * reg + 8 * row + col] | (std::uint32_t{m[64 * reg + 8 * row + col + 1]} << 16);
      const int counts[3] = {4, 2, 1};
      for (int form = 0; form < 3; ++form) {
        const std::uint32_t expected = reg < counts[form] ? plain : 0xdeadbeefu;
        EXPECT_EQ(out[128 * form + 4 * lane + reg], expected) << "form x" << counts[form] << " lane " << lane;
        // For out_t, blocks 3 to 5 are checked; these are the .trans forms, which on the
        // transposed input must yield the plain layout of the original.
        EXPECT_EQ(out_t[128 * (form + 3) + 4 * lane + reg], expected)
            << "form x" << counts[form] << ".trans lane " << lane;
      }
    }
  }
}

}  // namespace
