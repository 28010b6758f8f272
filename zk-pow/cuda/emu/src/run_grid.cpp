// Spreads the blocks of a grid over oneTBB's workers, one BlockRunner each.

#include "block_runner.hpp"
#include "fiber_sanitizer.hpp"
#include "stack_pool.hpp"

#include <quarn_cuda/emu/memory_counters.hpp>
#include <quarn_cuda/emu/runtime.hpp>
#include <quarn_cuda/emu/warp_collective.hpp>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace quarn_cuda::emu {

namespace {

BlockRunner& worker_runner() {
  thread_local StackPool stacks(kFiberStackBytes);
  thread_local BlockRunner runner(stacks);
  return runner;
}

BlockRunner& runner_in_kernel(const char* what) {
  BlockRunner* runner = current_runner();
  if (runner == nullptr) throw std::logic_error(std::string(what) + " called outside a kernel");
  return *runner;
}

bool valid_block(dim3 b) {
  const std::uint64_t threads = std::uint64_t{b.x} * b.y * b.z;
  return b.x >= 1 && b.y >= 1 && b.z >= 1 && b.x <= 1024 && b.y <= 1024 && b.z <= 64 && threads <= 1024;
}

bool valid_grid(dim3 g) {
  return g.x >= 1 && g.y >= 1 && g.z >= 1 && g.x <= 0x7fffffffu && g.y <= 65535 && g.z <= 65535;
}

// Under ThreadSanitizer a grid's blocks run one after another on the launching
// thread. oneTBB's library is not instrumented, so ThreadSanitizer cannot see a
// task (nor the memory its small-object pool recycles) pass from one worker to
// another, and reports races inside oneTBB's own inline code and on everything
// the blocks share. Annotating the fork and join of our body would cover the
// blocks' data but not oneTBB's task objects; plain threads per launch would
// rebuild every worker's fiber stacks and sanitizer contexts at each launch.
// What is given up: blocks of one grid are not checked against each other (a
// race between them is a device-code fault, the GPU race checker's business;
// the threads of one block already run one at a time on their fibers). The host
// threads that launch grids, and everything they share with kernels, stay
// concurrent and checked.
#if defined(QUARN_EMU_TSAN)
constexpr bool kBlocksOnCallingThread = true;
#else
constexpr bool kBlocksOnCallingThread = false;
#endif

}  // namespace

quarn::Result<void> run_grid(const char* kernel_name, dim3 grid, dim3 block, std::size_t dynamic_smem,
                             const std::function<void()>& body) {
  if (!valid_block(block)) {
    return quarn::Error::format("{}: invalid block dimensions ({}, {}, {})", kernel_name, block.x, block.y, block.z);
  }
  if (!valid_grid(grid)) {
    return quarn::Error::format("{}: invalid grid dimensions ({}, {}, {})", kernel_name, grid.x, grid.y, grid.z);
  }
  if (dynamic_smem > kMaxDynamicSharedBytes) {
    return quarn::Error::format("{}: {} bytes of dynamic shared memory exceed the limit of {}", kernel_name,
                                dynamic_smem, kMaxDynamicSharedBytes);
  }

  const LaunchShape shape{kernel_name, grid, block, dynamic_smem, &body};
  counters::detail::LaunchCollector* const counted = counters::detail::begin_launch(kernel_name);
  const std::uint64_t gx = grid.x;
  const std::uint64_t gxy = gx * grid.y;
  const std::uint64_t blocks = gxy * grid.z;

  std::atomic<bool> stop{false};
  std::mutex failure_mutex;
  std::optional<quarn::Error> failure;
  auto run_block = [&](std::uint64_t b) {
    if (stop.load(std::memory_order_relaxed)) return;
    const uint3 idx{static_cast<unsigned>(b % gx), static_cast<unsigned>((b % gxy) / gx),
                    static_cast<unsigned>(b / gxy)};
    quarn::Result<void> result;
    {
      const counters::detail::BlockScope count_block(counted, block.x, block.y, block.x * block.y * block.z);
      result = worker_runner().run(shape, idx);
    }
    if (!result) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::move(result).error();
      stop.store(true, std::memory_order_relaxed);
    }
  };

  if (blocks == 1 || kBlocksOnCallingThread) {
    for (std::uint64_t b = 0; b != blocks; ++b) run_block(b);
  } else {
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::uint64_t>(0, blocks),
                              [&](const oneapi::tbb::blocked_range<std::uint64_t>& range) {
                                for (std::uint64_t b = range.begin(); b != range.end(); ++b) run_block(b);
                              });
  }
  counters::detail::end_launch(counted);
  if (failure) return std::move(*failure);
  return {};
}

std::size_t dynamic_shared_bytes() {
  const BlockRunner* runner = current_runner();
  return runner != nullptr ? runner->dynamic_smem() : 0;
}

namespace detail {

int block_barrier(int predicate) {
  BlockRunner& runner = runner_in_kernel("__syncthreads");
  if (counters::detail::armed()) counters::detail::on_barrier();
  return runner.barrier(predicate);
}

void warp_collective(LaneCall& call) {
  BlockRunner& runner = runner_in_kernel("a warp collective");
  if (counters::detail::armed()) counters::detail::on_collective();
  runner.warp_collective(call);
}

std::uint32_t active_lanes() { return runner_in_kernel("__activemask").active_lanes(); }

void kernel_fault(const char* what) { runner_in_kernel(what).fault(what); }

}  // namespace detail

}  // namespace quarn_cuda::emu
