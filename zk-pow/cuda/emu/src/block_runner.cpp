/*
 * Runs all threads of one block as Boost.Context fibers on the calling OS thread. run() starts
 * threads in index order and switches into each one. A thread gives control back only when it
 * exits or suspends in barrier() or warp_collective(). Threads woken by those calls wait in a ring
 * and are resumed before any new thread starts. The first fault or exception from any fiber is
 * stored in failure_, which stops the loop, and any fibers still suspended are then unwound by
 * abandon_suspended(). Every stack switch is bracketed by fiber_sanitizer calls so the sanitizers
 * always know which stack is current.
 */
#include "block_runner.hpp"

#include <quarn_cuda/emu/builtins.hpp>

#include <fmt/format.h>

#include <bit>
#include <exception>
#include <new>
#include <utility>

namespace quarn_cuda::emu {

namespace {
// run() saves the previous value and restores it on exit, so a nested run on the same OS thread
// sees the innermost runner and the outer one gets it back.
thread_local BlockRunner* tls_current = nullptr;

// Calls f with the index of each set bit, lowest first; mask &= mask - 1 clears the lowest set
// bit. For example, mask 0b1010 calls f(1) and then f(3).
template <class F>
void for_each_lane(std::uint32_t mask, F f) {
  while (mask != 0) {
    f(static_cast<std::uint32_t>(std::countr_zero(mask)));
    mask &= mask - 1;
  }
}
}  // namespace

BlockRunner* current_runner() { return tls_current; }

namespace {
// Hands pool stacks to a fiber and notes which one it got.
struct NotedStack {
  PooledStack pool;
  boost::context::stack_context* noted;
  // Copies the new stack into thread.stack, which is where switch_into() reads the bounds it gives
  // AddressSanitizer.
  boost::context::stack_context allocate() {
    *noted = pool.allocate();
    return *noted;
  }
  void deallocate(boost::context::stack_context& stack) noexcept { pool.deallocate(stack); }
};

// sp is the high end of a downward-growing stack, so the lowest address is sp - size.
fiber_sanitizer::StackBounds bounds_of(const boost::context::stack_context& stack) {
  return {static_cast<const char*>(stack.sp) - stack.size, stack.size};
}

// Completes the switch back onto a fiber's stack, also when the fiber is
// resumed only to be unwound.
struct SwitchedIn {
  void* const* fake_stack;
  fiber_sanitizer::StackBounds* scheduler_stack;
  // The destructor runs when resume() returns normally and also while forced_unwind passes
  // through, so the switch is completed on both paths.
  ~SwitchedIn() { fiber_sanitizer::finish_switch(*fake_stack, scheduler_stack); }
};
}  // namespace

BlockRunner::~BlockRunner() {
  for (std::uint32_t t = 0; t < threads_.size(); ++t) drop_sanitizer_context(t);
}

void BlockRunner::drop_sanitizer_context(std::uint32_t t) {
  fiber_sanitizer::destroy_context(std::exchange(threads_[t].sanitizer_context, nullptr));
}

// Must run immediately before resume(). A ThreadSanitizer context is made the first time slot t is
// used and is kept for later blocks. The scheduler's fake frames are parked in
// scheduler_fake_stack_ until switched_back().
void BlockRunner::switch_into(std::uint32_t t) {
  Thread& thread = threads_[t];
  if (thread.sanitizer_context == nullptr) thread.sanitizer_context = fiber_sanitizer::create_context();
  fiber_sanitizer::switch_context(thread.sanitizer_context);
  fiber_sanitizer::start_switch(&scheduler_fake_stack_, bounds_of(thread.stack));
}

void BlockRunner::switched_back() { fiber_sanitizer::finish_switch(scheduler_fake_stack_, nullptr); }

// Example: 70 threads give 3 warps; the last warp has 70 - 64 = 6 lanes, so its exists mask is
// 0x3f.
void BlockRunner::reset(std::uint32_t thread_count) {
  count_ = thread_count;
  // Slots that are about to disappear lose their sanitizer context before resize destroys them;
  // the slots that remain keep theirs.
  for (std::uint32_t t = thread_count; t < threads_.size(); ++t) drop_sanitizer_context(t);
  threads_.resize(thread_count);
  const std::uint32_t warp_count = (thread_count + 31) / 32;
  warps_.assign(warp_count, Warp{});
  for (std::uint32_t w = 0; w < warp_count; ++w) {
    const std::uint32_t lanes = std::min<std::uint32_t>(32, thread_count - 32 * w);
    warps_[w].exists = lanes == 32 ? 0xffffffffu : (1u << lanes) - 1;
  }
  // One slot per thread is enough: a thread is queued only while it is suspended, and it is queued
  // at most once.
  ready_.resize(thread_count);
  ready_head_ = 0;
  ready_size_ = 0;
  barrier_waiters_.clear();
  barrier_waiters_.reserve(thread_count);
  barrier_sum_ = 0;
  barrier_result_ = 0;
  exited_ = 0;
  failure_.reset();
}

quarn::Result<void> BlockRunner::run(const LaunchShape& launch, uint3 block_idx) {
  launch_ = &launch;
  block_idx_ = block_idx;
  detail::tls_block_idx = block_idx;
  detail::tls_block_dim = launch.block;
  detail::tls_grid_dim = launch.grid;
  const std::uint32_t n = launch.block.x * launch.block.y * launch.block.z;
  reset(n);
  // Saved so that each fiber can switch ThreadSanitizer back to the scheduler's context before it
  // yields.
  scheduler_context_ = fiber_sanitizer::current_context();
  BlockRunner* const outer = std::exchange(tls_current, this);

  std::uint32_t next = 0;
  // Woken threads go first, then new threads in index order. The loop stops on a failure, or when
  // nothing is ready and every thread has started.
  while (!failure_) {
    std::uint32_t t;
    if (ready_size_ > 0) {
      t = pop_ready();
    } else if (next < n) {
      t = next++;
      try {
        // The stack pool can throw bad_alloc here; this becomes the block's error instead of
        // escaping.
        threads_[t].context = start(t);
      } catch (const std::bad_alloc&) {
        failure_ = quarn::Error::format("{}: out of memory for thread stacks", launch.kernel_name);
        break;
      }
    } else {
      break;
    }
    current_ = t;
    Thread& thread = threads_[t];
    thread.state = State::running;
    detail::tls_thread_idx = thread.idx;
    switch_into(t);
    // Returns when the thread suspends or its body ends. After the body ends, context is left
    // empty, and abandon_suspended() relies on that.
    thread.context = std::move(thread.context).resume();
    switched_back();
    // A fault was thrown across this thread's frames, which ThreadSanitizer
    // may still count on its context's shadow stack: the next one gets a new context.
    if (failure_) drop_sanitizer_context(t);
  }

  std::optional<quarn::Error> error = std::move(failure_);
  failure_.reset();
  // Nothing failed and nothing is ready, yet some threads have not exited: all of them wait at a
  // barrier or collective that cannot complete.
  if (!error && exited_ < n) error = deadlock();
  if (error) abandon_suspended();
  tls_current = outer;
  launch_ = nullptr;
  if (error) return std::move(*error);
  return {};
}

boost::context::fiber BlockRunner::start(std::uint32_t t) {
  Thread& thread = threads_[t];
  const std::uint32_t bx = launch_->block.x;
  const std::uint32_t by = launch_->block.y;
  // Splits t = x + bx*(y + by*z). With block (4, 2, n), t = 13 gives (1, 1, 1).
  thread.idx = uint3{t % bx, (t / bx) % by, t / (bx * by)};
  return boost::context::fiber(std::allocator_arg, NotedStack{PooledStack{&stacks_}, &thread.stack},
                               [this, t](boost::context::fiber&& scheduler) {
                                 // The first step on the fiber's stack: it records the scheduler
                                 // stack's bounds, which later switches back reuse.
                                 fiber_sanitizer::finish_switch(nullptr, &scheduler_stack_);
                                 // One member shared by all fibers, which is fine because only one
                                 // fiber runs at a time.
                                 scheduler_ = std::move(scheduler);
                                 std::optional<std::string> message;
                                 try {
                                   (*launch_->body)();
                                 } catch (const boost::context::detail::forced_unwind&) {
                                   fiber_sanitizer::switch_context(scheduler_context_);
                                   fiber_sanitizer::start_switch(nullptr, scheduler_stack_);
                                   throw;
                                 } catch (const KernelFault& f) {
                                   message = f.what;
                                 } catch (const std::exception& e) {
                                   message = std::string("exception: ") + e.what();
                                 } catch (...) {
                                   message = "unknown exception";
                                 }
                                 // Only the first error of the block is kept.
                                 if (message && !failure_) failure_ = quarn::Error(where(t) + ": " + *message);
                                 finish(t);
                                 fiber_sanitizer::switch_context(scheduler_context_);
                                 fiber_sanitizer::start_switch(nullptr, scheduler_stack_);
                                 // Returning the scheduler continuation ends this fiber. The null
                                 // fake stack marks a stack that will never be resumed.
                                 return std::move(scheduler_);
                               });
}

void BlockRunner::finish(std::uint32_t t) {
  threads_[t].state = State::exited;
  ++exited_;
  // Sets the lane's exited bit, which removes it from active_lanes().
  warps_[t / 32].exited |= 1u << (t % 32);
}

void BlockRunner::suspend(State state) {
  Thread& thread = threads_[current_];
  thread.state = state;
  fiber_sanitizer::switch_context(scheduler_context_);
  fiber_sanitizer::start_switch(&thread.fake_stack, scheduler_stack_);
  const SwitchedIn switched_in{&thread.fake_stack, &scheduler_stack_};
  // Returns only when the scheduler resumes this thread or destroys its fiber.
  scheduler_ = std::move(scheduler_).resume();
}

void BlockRunner::make_ready(std::uint32_t t) {
  threads_[t].state = State::ready;
  std::uint32_t slot = ready_head_ + ready_size_;
  // Wraps around the ring. With count_ 8, head 6 and size 3, the slot is 9 - 8 = 1.
  if (slot >= count_) slot -= count_;
  ready_[slot] = t;
  ++ready_size_;
}

std::uint32_t BlockRunner::pop_ready() {
  const std::uint32_t t = ready_[ready_head_];
  if (++ready_head_ == count_) ready_head_ = 0;
  --ready_size_;
  return t;
}

int BlockRunner::barrier(int predicate) {
  barrier_sum_ += predicate;
  // The last thread to arrive finds count_ - 1 waiters. It publishes the sum, wakes them all and
  // continues without suspending. Exited threads are included in count_, so a barrier after any
  // thread has exited never completes, and the block ends in deadlock().
  if (barrier_waiters_.size() + 1 == count_) {
    barrier_result_ = std::exchange(barrier_sum_, 0);
    for (std::uint32_t t : barrier_waiters_) make_ready(t);
    barrier_waiters_.clear();
    return barrier_result_;
  }
  barrier_waiters_.push_back(current_);
  suspend(State::at_barrier);
  // No later barrier can complete before this thread reaches it.
  return barrier_result_;
}

void BlockRunner::warp_collective(detail::LaneCall& call) {
  const std::uint32_t t = current_;
  const std::uint32_t lane = t % 32;
  Warp& warp = warps_[t / 32];
  // Lanes in the mask that do not exist in a partial warp are dropped.
  const std::uint32_t mask = call.mask & warp.exists;
  if (((mask >> lane) & 1) == 0) {
    fault(fmt::format("warp collective with mask {:#010x} leaves out the calling lane {}", call.mask, lane));
  }
  // A width of 0 means the call has no width; any other width must be 1, 2, 4, 8, 16 or 32.
  if (call.width != 0 && (call.width < 1 || call.width > 32 || !std::has_single_bit(static_cast<unsigned>(call.width)))) {
    fault(fmt::format("shuffle width {} is not a power of two from 1 to 32", call.width));
  }
  call.mask = mask;
  call.lane = lane;
  warp.waiting[lane] = &call;
  warp.waiting_mask |= 1u << lane;

  // The call completes once every lane in the mask is waiting and each of them named exactly this
  // mask. A lane that named a different mask belongs to a different meeting.
  if ((warp.waiting_mask & mask) == mask) {
    bool complete = true;
    for_each_lane(mask, [&](std::uint32_t i) { complete = complete && warp.waiting[i]->mask == mask; });
    if (complete) {
      for_each_lane(mask, [&](std::uint32_t i) {
        if (warp.waiting[i]->op != call.op) {
          fault(fmt::format("lanes of mask {:#010x} meet in different warp collectives", mask));
        }
      });
      // The op runs on the last lane to arrive, with all waiting lanes' calls. That lane returns
      // at once, and the others are made ready.
      call.op(warp.waiting, mask);
      warp.waiting_mask &= ~mask;
      const std::uint32_t base = t - lane;
      for_each_lane(mask & ~(1u << lane), [&](std::uint32_t i) { make_ready(base + i); });
      return;
    }
  }
  suspend(State::in_collective);
}

std::uint32_t BlockRunner::active_lanes() const {
  const Warp& warp = warps_[current_ / 32];
  // Counts lanes that exist and have not exited, including lanes currently suspended elsewhere.
  return warp.exists & ~warp.exited;
}

void BlockRunner::fault(std::string what) const { throw KernelFault{std::move(what)}; }

std::string BlockRunner::where(std::uint32_t t) const {
  const uint3 idx = threads_[t].idx;
  return fmt::format("{}: block ({}, {}, {}) thread ({}, {}, {})", launch_->kernel_name, block_idx_.x, block_idx_.y,
                     block_idx_.z, idx.x, idx.y, idx.z);
}

// Only the first thread found in a collective is described. missing lists the lanes of its mask
// that are not waiting with that same mask.
quarn::Error BlockRunner::deadlock() const {
  std::uint32_t at_barrier = 0;
  std::uint32_t in_collective = 0;
  std::string detail;
  for (std::uint32_t t = 0; t < count_; ++t) {
    if (threads_[t].state == State::at_barrier) ++at_barrier;
    if (threads_[t].state == State::in_collective) {
      if (in_collective++ == 0) {
        const Warp& warp = warps_[t / 32];
        const std::uint32_t mask = warp.waiting[t % 32]->mask;
        std::uint32_t missing = 0;
        for_each_lane(mask, [&](std::uint32_t i) {
          const bool here = ((warp.waiting_mask >> i) & 1) != 0 && warp.waiting[i]->mask == mask;
          if (!here) missing |= 1u << i;
        });
        const uint3 idx = threads_[t].idx;
        detail = fmt::format("; thread ({}, {}, {}) waits for lanes {:#010x} of its warp", idx.x, idx.y, idx.z,
                             missing);
      }
    }
  }
  return quarn::Error::format(
      "{}: deadlock in block ({}, {}, {}): of {} threads, {} wait at __syncthreads, {} wait in warp collectives, "
      "{} have exited{}",
      launch_->kernel_name, block_idx_.x, block_idx_.y, block_idx_.z, count_, at_barrier, in_collective, exited_,
      detail);
}

void BlockRunner::abandon_suspended() {
  // Destroying a suspended fiber unwinds its stack and returns the stack to the pool.
  for (std::uint32_t t = 0; t < count_; ++t) {
    if (threads_[t].context) {
      // current_ and the thread index are set so that code running during the unwind sees this
      // thread.
      current_ = t;
      detail::tls_thread_idx = threads_[t].idx;
      switch_into(t);
      threads_[t].context = boost::context::fiber{};
      switched_back();
      // An exception has just crossed this thread's frames, so its ThreadSanitizer context is
      // discarded.
      drop_sanitizer_context(t);
    }
  }
}

}  // namespace quarn_cuda::emu
