#pragma once
// The s32 accumulator layout of a 64xNx32 warp-group MMA (wgmma), as one
// thread of the warp group sees it: warp w of the group owns rows
// 16 w ... 16 w + 15; with g = lane / 4 and t = lane % 4, value
// v = 4 j + 2 i + e (j < N / 8; i, e < 2) is row g + 8 i of that strip and
// column 8 j + 2 t + e. No platform header: host code checks it against CuTe.

#if defined(__CUDACC__)
#define QUARN_KC_LAYOUT_HD __host__ __device__ __forceinline__
#else
#define QUARN_KC_LAYOUT_HD inline
#endif

namespace quarn_cuda::kcheckpoint {

struct FragmentCoord {
  int row;  // within the warp's 16-row strip
  int col;  // within the N columns
};

QUARN_KC_LAYOUT_HD FragmentCoord wgmma_fragment_coord(int v, unsigned lane) {
  const int g = static_cast<int>(lane >> 2), t = static_cast<int>(lane & 3u);
  const int j = v >> 2, i = (v >> 1) & 1, e = v & 1;
  return FragmentCoord{g + 8 * i, 8 * j + 2 * t + e};
}

}  // namespace quarn_cuda::kcheckpoint
