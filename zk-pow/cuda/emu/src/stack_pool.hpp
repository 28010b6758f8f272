#pragma once
// Fiber stacks of one worker OS thread, mapped once and reused by every block
// that worker runs. A thread that finishes gives its stack back at once, so a
// kernel without barriers runs all its threads on one warm stack.
//
// Stack tops are staggered ("coloured") by multiples of 64 bytes up to 32 KiB:
// with tops at one offset in equally sized mappings, the hot top lines of a
// thousand suspended threads would all fall into the same few cache sets.

#include <boost/context/stack_context.hpp>

#include <cstddef>
#include <vector>

namespace quarn_cuda::emu {

class StackPool {
 public:
  explicit StackPool(std::size_t usable_bytes);
  ~StackPool();
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;

  // Throws std::bad_alloc when the address space is exhausted.
  boost::context::stack_context take();
  void give(const boost::context::stack_context& stack) noexcept;

  std::size_t mapped_count() const { return mapped_.size(); }

 private:
  std::size_t usable_;
  std::size_t guard_;
  std::size_t span_;  // guard + usable + colouring room
  std::vector<void*> mapped_;  // mapping bases, guard page first
  std::vector<boost::context::stack_context> free_;
};

// Hands pool stacks to boost::context::fiber.
struct PooledStack {
  StackPool* pool;
  boost::context::stack_context allocate() { return pool->take(); }
  void deallocate(boost::context::stack_context& stack) noexcept { pool->give(stack); }
};

}  // namespace quarn_cuda::emu
