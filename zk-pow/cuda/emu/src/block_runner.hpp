#pragma once
// Runs one block of a grid on the calling OS thread: its threads as fibers,
// scheduled round-robin, switching only when a thread waits at a barrier or
// in a warp collective. One runner per OS thread, reused block after block.

#include "fiber_sanitizer.hpp"
#include "stack_pool.hpp"

#include <quarn/error.hpp>
#include <quarn_cuda/emu/vector_types.hpp>
#include <quarn_cuda/emu/warp_collective.hpp>

#include <boost/context/fiber.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarn_cuda::emu {

// Thrown inside a fiber to end its block with an error.
struct KernelFault {
  std::string what;
};

struct LaunchShape {
  const char* kernel_name;
  dim3 grid;
  dim3 block;
  std::size_t dynamic_smem;
  const std::function<void()>* body;
};

class BlockRunner {
 public:
  explicit BlockRunner(StackPool& stacks) : stacks_(stacks) {}
  ~BlockRunner();
  BlockRunner(const BlockRunner&) = delete;
  BlockRunner& operator=(const BlockRunner&) = delete;

  quarn::Result<void> run(const LaunchShape& launch, uint3 block_idx);

  // Called from the running fiber.
  int barrier(int predicate);
  void warp_collective(detail::LaneCall& call);
  std::uint32_t active_lanes() const;
  [[noreturn]] void fault(std::string what) const;
  std::size_t dynamic_smem() const { return launch_ ? launch_->dynamic_smem : 0; }

 private:
  enum class State : std::uint8_t { running, ready, at_barrier, in_collective, exited };
  struct Thread {
    boost::context::fiber context;  // while suspended
    uint3 idx;
    State state;
    // For the sanitizers: the fiber's stack, the fake frames it leaves behind
    // while suspended, and its ThreadSanitizer context (kept for the next
    // thread of the same number; made anew after an exception crossed it).
    boost::context::stack_context stack;
    void* fake_stack = nullptr;
    void* sanitizer_context = nullptr;
  };
  struct Warp {
    detail::LaneCall* waiting[32];
    std::uint32_t waiting_mask;
    std::uint32_t exists;
    std::uint32_t exited;
  };

  void reset(std::uint32_t thread_count);
  boost::context::fiber start(std::uint32_t t);
  void finish(std::uint32_t t);
  void suspend(State state);
  void make_ready(std::uint32_t t);
  std::uint32_t pop_ready();
  std::string where(std::uint32_t t) const;
  quarn::Error deadlock() const;
  void abandon_suspended();
  // The switch from the scheduler into thread t, and what follows it.
  void switch_into(std::uint32_t t);
  void switched_back();
  void drop_sanitizer_context(std::uint32_t t);

  StackPool& stacks_;
  const LaunchShape* launch_ = nullptr;
  uint3 block_idx_{0, 0, 0};
  std::uint32_t count_ = 0;
  std::vector<Thread> threads_;
  std::vector<Warp> warps_;
  std::vector<std::uint32_t> ready_;  // ring of thread numbers
  std::uint32_t ready_head_ = 0;
  std::uint32_t ready_size_ = 0;
  std::vector<std::uint32_t> barrier_waiters_;
  int barrier_sum_ = 0;
  int barrier_result_ = 0;
  std::uint32_t exited_ = 0;
  std::uint32_t current_ = 0;
  boost::context::fiber scheduler_;  // the scheduler's continuation while a fiber runs
  fiber_sanitizer::StackBounds scheduler_stack_;
  void* scheduler_fake_stack_ = nullptr;
  void* scheduler_context_ = nullptr;
  std::optional<quarn::Error> failure_;
};

// The runner of the block the calling OS thread is running, or null.
BlockRunner* current_runner();

}  // namespace quarn_cuda::emu
