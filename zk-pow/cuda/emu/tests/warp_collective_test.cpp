// Warp collectives: shuffles with widths and masks, votes, reductions, and
// lanes that a partial last warp lacks.

#include "launch.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using quarn_cuda::emu::testing::launch;
using quarn_cuda::emu::testing::succeeded;

// Launches one-block grids on the emulated device to check warp shuffles, votes and reductions
// lane by lane. shuffle_kernel tags each thread's value with its index so the host can tell from
// each output which lane supplied it. Each ShuffleCase pairs a variant, offset and width with a
// function giving that source lane. Other kernels cover partial masks, a 40-thread block whose
// second warp has only eight lanes, and a butterfly XOR followed by a __syncwarp shared-memory
// exchange.
enum class Shfl { idx, up, down, bfly };

// Every thread of two warps offers 1000 * thread + 7 and records what it got.
__global__ void shuffle_kernel(int* out, Shfl kind, int arg, int width) {
  const int t = threadIdx.x;
  // An output of 1000 * s + 7 shows that thread s supplied it.
  const int v = 1000 * t + 7;
  int r = 0;
  switch (kind) {
    case Shfl::idx: r = __shfl_sync(0xffffffffu, v, arg, width); break;
    case Shfl::up: r = __shfl_up_sync(0xffffffffu, v, static_cast<unsigned>(arg), width); break;
    case Shfl::down: r = __shfl_down_sync(0xffffffffu, v, static_cast<unsigned>(arg), width); break;
    case Shfl::bfly: r = __shfl_xor_sync(0xffffffffu, v, arg, width); break;
  }
  out[t] = r;
}

struct ShuffleCase {
  std::string name;
  Shfl kind;
  int arg;
  int width;
  // The lane (within the warp) whose value lane l receives.
  std::function<int(int)> source;
};

class Shuffles : public ::testing::TestWithParam<ShuffleCase> {};

TEST_P(Shuffles, EachLaneReceivesTheDocumentedSourceLane) {
  const ShuffleCase& c = GetParam();
  std::vector<int> out(64);
  ASSERT_TRUE(succeeded(launch("shuffle_kernel", dim3(1), dim3(64), 0, shuffle_kernel, out.data(), c.kind, c.arg,
                               c.width)));
  for (int t = 0; t < 64; ++t) {
    const int warp_base = t / 32 * 32;
    // source gives a lane within the warp, so the warp's first thread is added back: in the
    // broadcast case thread 37 expects 1000 * (32 + 5) + 7.
    EXPECT_EQ(out[t], 1000 * (warp_base + c.source(t % 32)) + 7) << "thread " << t;
  }
}

// Index 37 at width 8 lands on lane 5 of the lane's segment, and index -1 is taken as 31. In the
// last case lane 5 reads lane 1, while lane 1, whose partner 5 lies in a later segment, keeps its
// own value.
INSTANTIATE_TEST_SUITE_P(
    Cases, Shuffles,
    ::testing::Values(
        ShuffleCase{"broadcast_lane_5", Shfl::idx, 5, 32, [](int) { return 5; }},
        ShuffleCase{"index_wraps_modulo_width", Shfl::idx, 37, 8, [](int l) { return l / 8 * 8 + 5; }},
        ShuffleCase{"negative_index", Shfl::idx, -1, 32, [](int) { return 31; }},
        ShuffleCase{"up_3_in_segments_of_16", Shfl::up, 3, 16, [](int l) { return l % 16 >= 3 ? l - 3 : l; }},
        ShuffleCase{"down_4_in_segments_of_8", Shfl::down, 4, 8, [](int l) { return l % 8 + 4 < 8 ? l + 4 : l; }},
        ShuffleCase{"down_16", Shfl::down, 16, 32, [](int l) { return l + 16 < 32 ? l + 16 : l; }},
        ShuffleCase{"xor_1", Shfl::bfly, 1, 32, [](int l) { return l ^ 1; }},
        ShuffleCase{"xor_16", Shfl::bfly, 16, 32, [](int l) { return l ^ 16; }},
        // A lane may read from an earlier segment, never from a later one.
        ShuffleCase{"xor_reaching_outside_segment", Shfl::bfly, 4, 4,
                    [](int l) { return (l ^ 4) < l / 4 * 4 + 4 ? (l ^ 4) : l; }}),
    [](const ::testing::TestParamInfo<ShuffleCase>& info) { return info.param.name; });

// The two half-warps shuffle within themselves at the same time, each under
// its own mask; even lanes of the second warp alone rotate among themselves.
__global__ void partial_mask_kernel(int* out) {
  const int t = threadIdx.x;
  const int lane = t % 32;
  const int v = 100 + t;
  if (t < 32) {
    const unsigned mask = lane < 16 ? 0x0000ffffu : 0xffff0000u;
    // Under width 16, lanes 15 and 31 have no lane l + 1 in their segment and keep their own
    // values, so lane 15 gets 115.
    out[t] = __shfl_down_sync(mask, v, 1, 16);
  } else if (lane % 2 == 0) {
    // (lane + 2) % 32 is even whenever lane is, so every source lies inside the mask; lane 30
    // reads lane 0, expecting 132.
    out[t] = __shfl_sync(0x55555555u, v, (lane + 2) % 32);
  } else {
    out[t] = -1;
  }
}

TEST(WarpCollective, PartialMasksMeetOnlyTheNamedLanes) {
  std::vector<int> out(64);
  ASSERT_TRUE(succeeded(launch("partial_mask_kernel", dim3(1), dim3(64), 0, partial_mask_kernel, out.data())));
  for (int lane = 0; lane < 32; ++lane) {
    EXPECT_EQ(out[lane], 100 + (lane % 16 == 15 ? lane : lane + 1)) << "lane " << lane;
    EXPECT_EQ(out[32 + lane], lane % 2 == 0 ? 100 + 32 + (lane + 2) % 32 : -1) << "lane " << lane;
  }
}

// 40 threads: the second warp has lanes 0-7 only, and full masks cover them.
__global__ void votes_kernel(unsigned* out) {
  const int t = threadIdx.x;
  const int lane = t % 32;
  const unsigned active = __activemask();
  // Lanes 0, 3, ..., 30 vote true, setting every third bit.
  const unsigned ballot = __ballot_sync(0xffffffffu, lane % 3 == 0);
  const int any = __any_sync(0xffffffffu, lane == 6);
  const int all = __all_sync(0xffffffffu, lane < 8);
  const unsigned sum = __reduce_add_sync(0xffffffffu, static_cast<unsigned>(lane));
  // Each lane contributes a distinct bit, so the XOR is the mask of the lanes taking part.
  const unsigned x = __reduce_xor_sync(0xffffffffu, 1u << lane);
  const unsigned mx = __reduce_max_sync(0xffffffffu, static_cast<unsigned>(lane * 7 % 11));
  const int mn = __reduce_min_sync(0xffffffffu, lane - 3);
  if (lane == 0) {
    // Lane 0 of each warp writes eight words at out + 8 * warp.
    unsigned* o = out + 8 * (t / 32);
    o[0] = ballot;
    o[1] = any;
    o[2] = all;
    o[3] = sum;
    o[4] = x;
    o[5] = mx;
    o[6] = static_cast<unsigned>(mn);
    o[7] = active;
  }
}

TEST(WarpCollective, VotesAndReductionsCoverTheLanesThatExist) {
  unsigned out[16] = {};
  ASSERT_TRUE(succeeded(launch("votes_kernel", dim3(1), dim3(40), 0, votes_kernel, out)));
  // Full warp.
  EXPECT_EQ(out[0], 0x49249249u);
  EXPECT_EQ(out[1], 1u);
  // Lanes 8-31 fail lane < 8.
  EXPECT_EQ(out[2], 0u);
  // 0 + 1 + ... + 31 = 496; for the max, lane 3 already gives 21 % 11 = 10; the min is 0 - 3.
  EXPECT_EQ(out[3], 496u);
  EXPECT_EQ(out[4], 0xffffffffu);
  EXPECT_EQ(out[5], 10u);
  EXPECT_EQ(static_cast<int>(out[6]), -3);
  EXPECT_EQ(out[7], 0xffffffffu);
  // Lanes 0-7 only.
  EXPECT_EQ(out[8], 0x49u);
  EXPECT_EQ(out[9], 1u);
  // All eight existing lanes satisfy lane < 8, so the vote holds.
  EXPECT_EQ(out[10], 1u);
  // 0 + ... + 7 = 28, and the ballot keeps only bits 0, 3 and 6.
  EXPECT_EQ(out[11], 28u);
  EXPECT_EQ(out[12], 0xffu);
  EXPECT_EQ(out[13], 10u);
  EXPECT_EQ(static_cast<int>(out[14]), -3);
  EXPECT_EQ(out[15], 0xffu);
}

// The butterfly XOR reduction the fingerprint epilogues use, on 64-bit values
// too, and __syncwarp ordering shared-memory exchange within a warp.
__global__ void butterfly_kernel(unsigned* out32, unsigned long long* out64, int* neighbour) {
  __shared__ int slots[64];
  const int t = threadIdx.x;
  unsigned v = 0x9e3779b9u * static_cast<unsigned>(t + 1);
  unsigned long long w = 0x9e3779b97f4a7c15ull * static_cast<unsigned long long>(t + 1);
  // Five rounds at distances 16, 8, 4, 2 and 1; after them every lane holds the XOR of all 32
  // values of its warp.
  for (int d = 16; d > 0; d /= 2) {
    v ^= __shfl_xor_sync(0xffffffffu, v, d);
    w ^= __shfl_xor_sync(0xffffffffu, w, d);
  }
  out32[t] = v;
  out64[t] = w;
  slots[t] = 3 * t;
  // Orders each lane's store to slots before another lane of the warp reads it; otherwise the read
  // could race with the neighbour's write.
  __syncwarp();
  // The neighbour stays inside the warp: lane 31 reads lane 0 of the same warp.
  neighbour[t] = slots[t / 32 * 32 + (t + 1) % 32];
}

TEST(WarpCollective, ButterflyReductionGivesEveryLaneTheWarpTotal) {
  std::vector<unsigned> out32(64);
  std::vector<unsigned long long> out64(64);
  std::vector<int> neighbour(64);
  ASSERT_TRUE(succeeded(launch("butterfly_kernel", dim3(1), dim3(64), 0, butterfly_kernel, out32.data(),
                               out64.data(), neighbour.data())));
  for (int t = 0; t < 64; ++t) {
    unsigned v = 0;
    unsigned long long w = 0;
    // The reference XORs the 32 thread values of t's warp.
    for (int i = t / 32 * 32; i < t / 32 * 32 + 32; ++i) {
      v ^= 0x9e3779b9u * static_cast<unsigned>(i + 1);
      w ^= 0x9e3779b97f4a7c15ull * static_cast<unsigned long long>(i + 1);
    }
    EXPECT_EQ(out32[t], v) << t;
    EXPECT_EQ(out64[t], w) << t;
    EXPECT_EQ(neighbour[t], 3 * (t / 32 * 32 + (t + 1) % 32)) << t;
  }
}

}  // namespace
