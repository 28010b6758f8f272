// What one emulated thread costs: a kernel that only stores its index, one
// that also passes two block barriers, and a warp XOR reduction. The
// single-worker runs do all the work on the calling thread, so their CPU time
// per thread is the cost of one thread; the pooled runs show wall time.

#include <quarn_cuda/platform.cuh>

#include <benchmark/benchmark.h>
#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <vector>

namespace {

__global__ void store_index_kernel(unsigned* out) { out[blockIdx.x * blockDim.x + threadIdx.x] = threadIdx.x; }

__global__ void two_barriers_kernel(unsigned* out) {
  __shared__ unsigned buf[1024];
  buf[threadIdx.x] = threadIdx.x;
  __syncthreads();
  const unsigned v = buf[(threadIdx.x + 1) % blockDim.x];
  __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}

__global__ void warp_reduce_kernel(unsigned* out) {
  unsigned v = threadIdx.x;
  for (int d = 16; d > 0; d /= 2) v ^= __shfl_xor_sync(0xffffffffu, v, d);
  out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}

template <void (*Kernel)(unsigned*)>
void run(benchmark::State& state, int workers) {
  const unsigned threads = static_cast<unsigned>(state.range(0));
  const unsigned blocks = 4096 * 64 / threads;
  std::vector<unsigned> out(std::size_t{blocks} * threads);
  unsigned* p = out.data();
  oneapi::tbb::task_arena arena(workers > 0 ? workers : oneapi::tbb::task_arena::automatic);
  for (auto _ : state) {
    arena.execute([&] {
      auto r = quarn_cuda::emu::run_grid("bench", dim3(blocks), dim3(threads), 0, [p] { Kernel(p); });
      if (!r) state.SkipWithError(r.error().joined().c_str());
    });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * blocks * threads);
  // Per thread of the grid, in the benchmark's time (CPU or real).
  state.counters["s_per_thread"] = benchmark::Counter(static_cast<double>(state.iterations()) * blocks * threads,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_StoreIndex(benchmark::State& s) { run<store_index_kernel>(s, 0); }
void BM_StoreIndexOneWorker(benchmark::State& s) { run<store_index_kernel>(s, 1); }
void BM_TwoBarriers(benchmark::State& s) { run<two_barriers_kernel>(s, 0); }
void BM_TwoBarriersOneWorker(benchmark::State& s) { run<two_barriers_kernel>(s, 1); }
void BM_WarpXorReduceOneWorker(benchmark::State& s) { run<warp_reduce_kernel>(s, 1); }

BENCHMARK(BM_StoreIndexOneWorker)->Arg(32)->Arg(256)->Arg(1024);
BENCHMARK(BM_TwoBarriersOneWorker)->Arg(32)->Arg(256)->Arg(1024);
BENCHMARK(BM_WarpXorReduceOneWorker)->Arg(256);
BENCHMARK(BM_StoreIndex)->Arg(256)->UseRealTime();
BENCHMARK(BM_TwoBarriers)->Arg(256)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
