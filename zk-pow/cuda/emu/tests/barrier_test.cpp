// Block barriers and shared memory: every thread sees the others' writes
// after __syncthreads, and concurrently running blocks never see each other's
// shared memory.

#include "launch.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

namespace {

using quarn_cuda::emu::testing::launch;
using quarn_cuda::emu::testing::succeeded;

// Each block sums blockIdx.x * 1000 + its thread numbers by a tree in shared
// memory (one barrier per level), and every thread checks the result.
__global__ void tree_sum_kernel(std::uint64_t* sums, unsigned* seen, unsigned* mismatches) {
  // Sized for the largest block the launcher accepts, 1024 threads.
  __shared__ std::uint64_t partial[1024];
  const unsigned n = blockDim.x * blockDim.y * blockDim.z;
  // Linear thread number with x varying fastest.
  const unsigned t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  const unsigned block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  // Each (block, thread) slot is counted here; the test expects every slot to reach exactly 1.
  atomicAdd(&seen[block * n + t], 1u);
  partial[t] = std::uint64_t{block} * 1000 + t;
  __syncthreads();
  unsigned width = 1;
  while (width < n) width *= 2;
  for (unsigned half = width / 2; half > 0; half /= 2) {
    // The t + half < n test skips partners past the end of the block.
    if (t < half && t + half < n) partial[t] += partial[t + half];
    // The barrier sits outside the if, so every thread reaches it at every level, including
    // threads with nothing to add.
    __syncthreads();
  }
  // The expected total is n*block*1000 + n(n-1)/2. Block 2 with 33 threads gives 66000 + 528 =
  // 66528.
  if (partial[0] != std::uint64_t{n} * block * 1000 + std::uint64_t{n} * (n - 1) / 2) atomicAdd(mismatches, 1u);
  __syncthreads();
  if (t == 0) sums[block] = partial[0];
}

struct Shape {
  dim3 grid;
  dim3 block;
};

class BarrierShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(BarrierShapes, TreeSumSeesEveryWriteAfterEachBarrier) {
  const Shape s = GetParam();
  const unsigned n = s.block.x * s.block.y * s.block.z;
  const unsigned blocks = s.grid.x * s.grid.y * s.grid.z;
  std::vector<std::uint64_t> sums(blocks);
  std::vector<unsigned> seen(std::size_t{blocks} * n);
  unsigned mismatches = 0;
  ASSERT_TRUE(succeeded(launch("tree_sum_kernel", s.grid, s.block, 0, tree_sum_kernel, sums.data(), seen.data(),
                               &mismatches)));
  EXPECT_EQ(mismatches, 0u);
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](unsigned v) { return v == 1; }))
      << "every (block, thread) runs exactly once";
  for (unsigned b = 0; b < blocks; ++b) {
    EXPECT_EQ(sums[b], std::uint64_t{n} * b * 1000 + std::uint64_t{n} * (n - 1) / 2) << "block " << b;
  }
}

// Shapes covered: a single thread, a size that is not a power of two (33), a 3-D grid with
// 256-thread blocks, a full 1024-thread block, and 17 blocks.
INSTANTIATE_TEST_SUITE_P(Shapes, BarrierShapes,
                         ::testing::Values(Shape{dim3(1), dim3(1)}, Shape{dim3(3), dim3(33)},
                                           Shape{dim3(2, 3, 2), dim3(8, 8, 4)}, Shape{dim3(4), dim3(1024)},
                                           Shape{dim3(17, 1, 1), dim3(256)}));

__global__ void vote_barriers_kernel(int* out) {
  const int t = threadIdx.x;
  out[0] = __syncthreads_count(t % 3 == 0);
  out[1] = __syncthreads_and(t < 100);
  out[2] = __syncthreads_and(t != 5);
  out[3] = __syncthreads_or(t == 77);
  out[4] = __syncthreads_or(t > 1000);
}

TEST(Barrier, CountAndOrCombineThePredicatesOfTheBlock) {
  int out[5] = {};
  ASSERT_TRUE(succeeded(launch("vote_barriers_kernel", dim3(1), dim3(100), 0, vote_barriers_kernel, out)));
  // With 100 threads, t%3 == 0 holds for 0, 3, ..., 99, which is 34 threads. t < 100 holds for all
  // threads, t != 5 fails for thread 5, t == 77 holds once, and t > 1000 never holds.
  EXPECT_EQ(out[0], 34);
  EXPECT_EQ(out[1], 1);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], 1);
  EXPECT_EQ(out[4], 0);
}

QUARN_DYNAMIC_SHARED(unsigned, isolation_dynamic);

// Many rounds of: every thread stamps its slots with the block number, a
// barrier, every thread checks all slots. A block that saw another block's
// stamp counts a collision.
__global__ void shared_isolation_kernel(unsigned* collisions, unsigned* dynamic_size_errors, unsigned dynamic_words) {
  __shared__ unsigned stamps[256];
  const unsigned block = blockIdx.x;
  // Each block checks that the launch's dynamic shared size is what the host passed.
  if (quarn_cuda::emu::dynamic_shared_bytes() != dynamic_words * sizeof(unsigned)) {
    atomicAdd(dynamic_size_errors, 1u);
  }
  for (int round = 0; round < 20; ++round) {
    const unsigned stamp = block * 100 + static_cast<unsigned>(round);
    stamps[threadIdx.x] = stamp;
    // Threads share out the dynamic words with stride blockDim.x.
    for (unsigned i = threadIdx.x; i < dynamic_words; i += blockDim.x) isolation_dynamic[i] = stamp;
    __syncthreads();
    unsigned bad = 0;
    for (unsigned i = 0; i < blockDim.x; ++i) bad += stamps[i] != stamp;
    for (unsigned i = 0; i < dynamic_words; ++i) bad += isolation_dynamic[i] != stamp;
    if (bad != 0) atomicAdd(collisions, bad);
    // Without this barrier, a fast thread could stamp the next round while others are still
    // checking this one, and they would count false collisions.
    __syncthreads();
  }
}

TEST(SharedMemory, StaticAndDynamicBuffersArePerBlock) {
  unsigned collisions = 0;
  unsigned size_errors = 0;
  // 3000 words, or 12000 bytes, of dynamic shared memory per block.
  const unsigned dynamic_words = 3000;
  ASSERT_TRUE(succeeded(launch("shared_isolation_kernel", dim3(64), dim3(256), dynamic_words * sizeof(unsigned),
                               shared_isolation_kernel, &collisions, &size_errors, dynamic_words)));
  EXPECT_EQ(collisions, 0u);
  EXPECT_EQ(size_errors, 0u);
}

// Two host threads launching at once (two emulated devices) share the
// worker pool; each block still has its own shared memory.
TEST(SharedMemory, ConcurrentLaunchesFromTwoHostThreadsStayIsolated) {
  unsigned collisions[2] = {};
  unsigned size_errors[2] = {};
  bool ok[2] = {};
  auto launch_on = [&](int i) {
    // The two launches use different sizes (1000 and 1500 words), so a size mixed up between them
    // shows as a size error.
    const unsigned words = 1000u + 500u * static_cast<unsigned>(i);
    ok[i] = launch("shared_isolation_kernel", dim3(48), dim3(128), words * sizeof(unsigned), shared_isolation_kernel,
                   &collisions[i], &size_errors[i], words)
                .ok();
  };
  std::thread first(launch_on, 0);
  std::thread second(launch_on, 1);
  first.join();
  second.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(ok[i]);
    EXPECT_EQ(collisions[i], 0u);
    EXPECT_EQ(size_errors[i], 0u);
  }
}

}  // namespace
