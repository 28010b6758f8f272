#pragma once
// Tells AddressSanitizer and ThreadSanitizer when a block runner moves from one
// stack to another; without a sanitizer every call here is empty.
//
// AddressSanitizer must know which stack is current (an exception thrown on a
// fiber stack unpoisons "the stack" up to its top; fake stack frames belong to
// one stack). Each switch is announced with start() on the old stack and
// completed with finish() on the new one.
//
// ThreadSanitizer keeps a shadow call stack and a clock per thread; every
// emulated thread gets a fiber context of its own, and the runner switches
// ThreadSanitizer to it just before it switches stacks. Switches synchronise
// (the emulated threads of a block do run one after the other). The runner's
// own code is built without ThreadSanitizer (see the emu CMakeLists): the
// entry frame of a Boost.Context fiber never returns, and an instrumented one
// would leave an entry on the fiber's shadow stack at every use.

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define QUARN_EMU_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARN_EMU_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define QUARN_EMU_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUARN_EMU_TSAN 1
#endif
#endif

// The runner is compiled without ThreadSanitizer's instrumentation but must
// still reach its fiber interface: the build says so explicitly.
#if defined(QUARN_EMU_TSAN_RUNTIME) && !defined(QUARN_EMU_TSAN)
#define QUARN_EMU_TSAN 1
#endif

#if defined(QUARN_EMU_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(QUARN_EMU_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace quarn_cuda::emu::fiber_sanitizer {

// A stack as AddressSanitizer wants it: lowest address and size.
struct StackBounds {
  const void* bottom = nullptr;
  std::size_t size = 0;
};

// Before leaving the current stack for `to`. `fake_stack` keeps the leaving
// stack's fake frames until it is resumed; null when it will never be resumed.
inline void start_switch([[maybe_unused]] void** fake_stack, [[maybe_unused]] StackBounds to) {
#if defined(QUARN_EMU_ASAN)
  __sanitizer_start_switch_fiber(fake_stack, to.bottom, to.size);
#endif
}

// First thing on the stack just switched to; `from` receives the bounds of the
// stack that was left (may be null).
inline void finish_switch([[maybe_unused]] void* fake_stack, [[maybe_unused]] StackBounds* from) {
#if defined(QUARN_EMU_ASAN)
  const void* bottom = nullptr;
  std::size_t size = 0;
  __sanitizer_finish_switch_fiber(fake_stack, &bottom, &size);
  if (from != nullptr) *from = StackBounds{bottom, size};
#endif
}

// ThreadSanitizer's context of the calling thread.
inline void* current_context() {
#if defined(QUARN_EMU_TSAN)
  return __tsan_get_current_fiber();
#else
  return nullptr;
#endif
}

inline void* create_context() {
#if defined(QUARN_EMU_TSAN)
  return __tsan_create_fiber(0);
#else
  return nullptr;
#endif
}

inline void destroy_context([[maybe_unused]] void* context) {
#if defined(QUARN_EMU_TSAN)
  if (context != nullptr) __tsan_destroy_fiber(context);
#endif
}

// Immediately before the stack switch to the code that runs in `context`.
inline void switch_context([[maybe_unused]] void* context) {
#if defined(QUARN_EMU_TSAN)
  __tsan_switch_to_fiber(context, 0);
#endif
}

}  // namespace quarn_cuda::emu::fiber_sanitizer
