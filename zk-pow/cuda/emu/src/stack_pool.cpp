#include "stack_pool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace quarn_cuda::emu {

StackPool::StackPool(std::size_t usable_bytes)
    : usable_(usable_bytes), guard_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
  usable_ = (usable_ + guard_ - 1) / guard_ * guard_;
}

StackPool::~StackPool() {
  for (void* base : mapped_) ::munmap(base, guard_ + usable_);
}

boost::context::stack_context StackPool::take() {
  boost::context::stack_context stack;
  stack.size = usable_;
  if (!free_.empty()) {
    stack.sp = free_.back();
    free_.pop_back();
    return stack;
  }
  void* base = ::mmap(nullptr, guard_ + usable_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  if (::mprotect(base, guard_, PROT_NONE) != 0) {
    ::munmap(base, guard_ + usable_);
    throw std::bad_alloc();
  }
  mapped_.reserve(mapped_.size() + 1);
  free_.reserve(mapped_.size() + 1);
  mapped_.push_back(base);
  stack.sp = static_cast<char*>(base) + guard_ + usable_;
  return stack;
}

void StackPool::give(const boost::context::stack_context& stack) noexcept { free_.push_back(stack.sp); }

}  // namespace quarn_cuda::emu
