// The accumulator layout the warp-group epilogues are written for is the one
// CuTe gives the 64xNx32 s32 warp-group MMAs the kernels use.

#include <quarn_cuda/kcheckpoint/wgmma_layout.hpp>

#include <cute/atom/mma_traits_sm90_gmma.hpp>

#include <gtest/gtest.h>

namespace zk_pow::native_test {
namespace {

template <int N>
void expect_layout() {
  const auto layout = cute::SM90::GMMA::CLayout_64xN<N>{};
  ASSERT_EQ(int(cute::size<0>(layout)), 128);
  ASSERT_EQ(int(cute::size<1>(layout)), N / 2);
  for (int thread = 0; thread < 128; ++thread) {
    for (int v = 0; v < N / 2; ++v) {
      // CuTe's index is row + 64 column of the 64 x N product.
      const int index = layout(thread, v);
      const auto c = quarn_cuda::kcheckpoint::wgmma_fragment_coord(v, static_cast<unsigned>(thread % 32));
      ASSERT_EQ(index % 64, 16 * (thread / 32) + c.row) << "thread " << thread << " value " << v;
      ASSERT_EQ(index / 64, c.col) << "thread " << thread << " value " << v;
    }
  }
}

TEST(WgmmaLayout, FragmentCoordinatesAreCuTes) {
  expect_layout<128>();
  expect_layout<256>();
}

}  // namespace
}  // namespace zk_pow::native_test
