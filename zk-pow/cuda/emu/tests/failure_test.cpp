// Launches that cannot complete report an error naming the kernel instead of
// hanging or crashing, and the workers stay usable afterwards.

#include "launch.hpp"

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using quarn_cuda::emu::run_grid;
using quarn_cuda::emu::testing::succeeded;

// Counts destroyed guards, whether a thread returned normally or was unwound out of a wait.
std::atomic<int> g_unwound{0};

struct CountsUnwinding {
  ~CountsUnwinding() { g_unwound.fetch_add(1); }
};

__global__ void early_return_kernel() {
  CountsUnwinding guard;
  // Threads 16..63 exit. Threads 0..15 wait at a barrier that can never complete, giving "16 wait"
  // and "48 have exited".
  if (threadIdx.x >= 16) return;
  __syncthreads();
}

__global__ void exited_lane_kernel(int* out) {
  // Lanes 20..31 of each warp exit, so each warp's 20 remaining lanes wait on full-mask shuffles
  // for lanes 0xfff00000. Two warps make 40 waiting threads in a block.
  if (threadIdx.x % 32 >= 20) return;
  out[threadIdx.x] = __shfl_down_sync(0xffffffffu, static_cast<int>(threadIdx.x), 1);
}

__global__ void split_barrier_kernel() {
  // Warp 0 leaves after one barrier, warp 1 waits at a second one.
  if (threadIdx.x < 32) {
    __syncthreads();
  } else {
    __syncwarp();
    // Warp 1 passes its first barrier together with warp 0, then waits alone at this second one
    // with its 32 threads.
    __syncthreads();
    __syncthreads();
  }
}

// Lane 3 passes mask 0x1, which does not include its own bit 3.
__global__ void mask_without_caller_kernel() { __syncwarp(threadIdx.x == 3 ? 0x1u : 0xffffffffu); }

// A width of 12 is not a power of two.
__global__ void bad_width_kernel() { (void)__shfl_sync(0xffffffffu, 1, 0, 12); }

__global__ void trap_kernel() {
  // Only block 2, thread 7 traps, so the message must name both of them.
  if (blockIdx.x == 2 && threadIdx.x == 7) __trap();
}

__global__ void throwing_kernel() {
  if (threadIdx.x == 1) throw std::runtime_error("boom");
}

// A 16-thread block is only part of a warp, and store_matrix_sync needs all 32 lanes.
__global__ void partial_warp_wmma_kernel(int* d) {
  nvcuda::wmma::fragment<nvcuda::wmma::accumulator, 16, 16, 16, int> f;
  nvcuda::wmma::fill_fragment(f, 1);
  nvcuda::wmma::store_matrix_sync(d, f, 16, nvcuda::wmma::mem_row_major);
}

struct FailureCase {
  std::string name;
  dim3 grid;
  dim3 block;
  std::size_t smem;
  std::function<void()> body;
  std::vector<std::string> message_parts;
};

// Output buffer for kernels that write through a pointer; 1024 ints cover any thread index used
// here.
std::vector<int> g_scratch(1024);

class Failures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failures, ReportAnErrorNamingTheKernel) {
  const FailureCase& c = GetParam();
  const quarn::Result<void> r = run_grid(c.name.c_str(), c.grid, c.block, c.smem, c.body);
  ASSERT_FALSE(r.ok());
  const std::string message = r.error().joined();
  // rfind at position 0 checks that the message begins with the kernel name and ": ".
  EXPECT_EQ(message.rfind(c.name + ": ", 0), 0u) << message;
  for (const auto& part : c.message_parts) EXPECT_NE(message.find(part), std::string::npos) << message;
}

// The last six cases check the limits: 64 * 17 = 1088 threads exceeds 1024, z = 65 exceeds 64,
// grid y = 65536 exceeds 65535, and 300000 bytes exceeds the dynamic shared limit. The generator
// names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, Failures,
    ::testing::Values(
        FailureCase{"early_return_kernel", dim3(1), dim3(64), 0, [] { early_return_kernel(); },
                    {"deadlock in block (0, 0, 0)", "16 wait at __syncthreads", "48 have exited"}},
        FailureCase{"exited_lane_kernel", dim3(2), dim3(64), 0, [] { exited_lane_kernel(g_scratch.data()); },
                    {"deadlock", "40 wait in warp collectives", "waits for lanes 0xfff00000"}},
        FailureCase{"split_barrier_kernel", dim3(1), dim3(64), 0, [] { split_barrier_kernel(); },
                    {"deadlock", "32 wait at __syncthreads"}},
        FailureCase{"mask_without_caller_kernel", dim3(1), dim3(32), 0, [] { mask_without_caller_kernel(); },
                    {"thread (3, 0, 0)", "leaves out the calling lane 3"}},
        FailureCase{"bad_width_kernel", dim3(1), dim3(32), 0, [] { bad_width_kernel(); }, {"width 12"}},
        FailureCase{"trap_kernel", dim3(4), dim3(32), 0, [] { trap_kernel(); },
                    {"block (2, 0, 0) thread (7, 0, 0)", "__trap"}},
        FailureCase{"throwing_kernel", dim3(1), dim3(4), 0, [] { throwing_kernel(); }, {"exception: boom"}},
        FailureCase{"partial_warp_wmma_kernel", dim3(1), dim3(16), 0,
                    [] { partial_warp_wmma_kernel(g_scratch.data()); }, {"needs all 32 lanes"}},
        FailureCase{"zero_block", dim3(1), dim3(0, 1, 1), 0, [] {}, {"invalid block dimensions (0, 1, 1)"}},
        FailureCase{"too_many_threads", dim3(1), dim3(64, 17, 1), 0, [] {}, {"invalid block dimensions"}},
        FailureCase{"deep_block", dim3(1), dim3(1, 1, 65), 0, [] {}, {"invalid block dimensions"}},
        FailureCase{"zero_grid", dim3(0), dim3(32), 0, [] {}, {"invalid grid dimensions (0, 1, 1)"}},
        FailureCase{"tall_grid", dim3(1, 65536), dim3(32), 0, [] {}, {"invalid grid dimensions"}},
        FailureCase{"huge_smem", dim3(1), dim3(32), 300000, [] {}, {"300000 bytes of dynamic shared memory"}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

__global__ void count_kernel(std::atomic<int>* n) { n->fetch_add(1); }

TEST(Failure, DeadlockedThreadsAreUnwoundAndTheWorkersRunTheNextLaunch) {
  g_unwound = 0;
  const quarn::Result<void> r = run_grid("early_return_kernel", dim3(1), dim3(64), 0, [] { early_return_kernel(); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(g_unwound.load(), 64) << "48 returned, 16 were unwound from the barrier";

  std::atomic<int> n{0};
  // The launch after the deadlock spreads 50 blocks over the same workers and must run all 6400
  // threads.
  ASSERT_TRUE(succeeded(run_grid("count_kernel", dim3(50), dim3(128), 0, [&n] { count_kernel(&n); })));
  EXPECT_EQ(n.load(), 50 * 128);
}

// Called on the test thread outside any launch, where no block runner is current.
TEST(Failure, BarrierOutsideAKernelIsAProgrammingFault) { EXPECT_THROW(__syncthreads(), std::logic_error); }

}  // namespace
