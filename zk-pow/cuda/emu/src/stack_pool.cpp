/*
 * Maps fiber stacks with mmap and hands them out, preferring a stack returned earlier (last
 * returned, first reused) before mapping a new one. Each mapping has a PROT_NONE guard page at its
 * low end, and its stack top is shifted by one more colour step than the mapping before. Mappings
 * are released only by the destructor.
 */
#include "stack_pool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace quarn_cuda::emu {

namespace {
constexpr std::size_t kColourRoom = 32 * 1024;
// An odd multiple of 64 bytes: successive stacks cycle through all 512 colours.
constexpr std::size_t kColourStep = 17 * 64;
}  // namespace

StackPool::StackPool(std::size_t usable_bytes)
    : usable_(usable_bytes), guard_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
  // Rounds up to whole pages: with 4096-byte pages, 10000 becomes 12288.
  usable_ = (usable_ + guard_ - 1) / guard_ * guard_;
  span_ = guard_ + usable_ + kColourRoom;
}

StackPool::~StackPool() {
  for (void* base : mapped_) ::munmap(base, span_);
}

boost::context::stack_context StackPool::take() {
  boost::context::stack_context stack;
  if (!free_.empty()) {
    stack = free_.back();
    free_.pop_back();
    return stack;
  }
  void* base = ::mmap(nullptr, span_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  if (::mprotect(base, guard_, PROT_NONE) != 0) {
    ::munmap(base, span_);
    throw std::bad_alloc();
  }
  // The nth mapping gets (n * 1088) mod 32768 bytes, so the third mapping (n = 2) gets 2176.
  const std::size_t colour = (mapped_.size() * kColourStep) % kColourRoom;
  mapped_.reserve(mapped_.size() + 1);
  // free_ never holds more stacks than are mapped, so this reserve lets the noexcept give()
  // push_back without reallocating.
  free_.reserve(mapped_.size() + 1);
  mapped_.push_back(base);
  stack.size = usable_ + colour;
  // The stack grows down from sp toward the guard page; size counts the colour bytes as usable.
  stack.sp = static_cast<char*>(base) + guard_ + usable_ + colour;
  return stack;
}

void StackPool::give(const boost::context::stack_context& stack) noexcept { free_.push_back(stack); }

}  // namespace quarn_cuda::emu
