/*
 * Maps CUDA's atomic functions onto std::atomic_ref over the caller's host memory, so a host-built
 * kernel updates the same words a device build would. Add, sub, exchange, the bitwise forms and
 * CAS each call one std::atomic_ref member. Max, min, inc and dec instead run the compare-and-swap
 * loop in update, which retries until no other block changed the word in between. Every order is
 * relaxed, so ordering between blocks comes only from the fence functions at the end, and the
 * block- and system-scoped names forward to the plain ones.
 */
#pragma once
// Device atomics on host memory (std::atomic_ref, relaxed like the device's)
// and the memory fences. Blocks run on several OS threads at once, so global
// atomics are real atomics; threads of one block share an OS thread.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <type_traits>

namespace quarn_cuda::emu::detail {

// Four- and eight-byte integers or floats; only atomicAdd and atomicExch take this concept, so the
// bitwise, min/max, inc/dec and CAS forms reject float arguments at compile time.
template <class T>
concept atomic_word = (std::integral<T> || std::floating_point<T>) && (sizeof(T) == 4 || sizeof(T) == 8);
template <class T>
concept atomic_int_word = std::integral<T> && (sizeof(T) == 4 || sizeof(T) == 8);

// The reference is built per call and holds no state; the word must meet
// std::atomic_ref<T>::required_alignment.
template <class T>
std::atomic_ref<T> ref(T* address) {
  return std::atomic_ref<T>(*address);
}

// Read-modify-write through compare-and-swap: f(old) is the new value.
template <class T, class F>
T update(T* address, F f) {
  auto a = ref(address);
  // On failure compare_exchange_weak reloads old with the current value, so f is recomputed from
  // fresh data each pass; spurious failures of the weak form are absorbed by the loop, and the
  // returned old is the value actually replaced.
  T old = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(old, f(old), std::memory_order_relaxed)) {
  }
  return old;
}

}  // namespace quarn_cuda::emu::detail

// std::type_identity_t keeps val out of deduction, so atomicAdd(&u, 1) on an unsigned u takes T
// from the pointer and converts the int literal instead of failing on conflicting types.
template <::quarn_cuda::emu::detail::atomic_word T>
T atomicAdd(T* address, std::type_identity_t<T> val) {
  return ::quarn_cuda::emu::detail::ref(address).fetch_add(val, std::memory_order_relaxed);
}
template <::quarn_cuda::emu::detail::atomic_int_word T>
T atomicSub(T* address, std::type_identity_t<T> val) {
  return ::quarn_cuda::emu::detail::ref(address).fetch_sub(val, std::memory_order_relaxed);
}
template <::quarn_cuda::emu::detail::atomic_word T>
T atomicExch(T* address, std::type_identity_t<T> val) {
  return ::quarn_cuda::emu::detail::ref(address).exchange(val, std::memory_order_relaxed);
}
template <::quarn_cuda::emu::detail::atomic_int_word T>
T atomicAnd(T* address, std::type_identity_t<T> val) {
  return ::quarn_cuda::emu::detail::ref(address).fetch_and(val, std::memory_order_relaxed);
}
template <::quarn_cuda::emu::detail::atomic_int_word T>
T atomicOr(T* address, std::type_identity_t<T> val) {
  return ::quarn_cuda::emu::detail::ref(address).fetch_or(val, std::memory_order_relaxed);
}
template <::quarn_cuda::emu::detail::atomic_int_word T>
T atomicXor(T* address, std::type_identity_t<T> val) {
  return ::quarn_cuda::emu::detail::ref(address).fetch_xor(val, std::memory_order_relaxed);
}
template <::quarn_cuda::emu::detail::atomic_int_word T>
T atomicMax(T* address, std::type_identity_t<T> val) {
  return ::quarn_cuda::emu::detail::update(address, [val](T old) { return old < val ? val : old; });
}
template <::quarn_cuda::emu::detail::atomic_int_word T>
T atomicMin(T* address, std::type_identity_t<T> val) {
  return ::quarn_cuda::emu::detail::update(address, [val](T old) { return val < old ? val : old; });
}
template <::quarn_cuda::emu::detail::atomic_int_word T>
T atomicCAS(T* address, std::type_identity_t<T> compare, std::type_identity_t<T> val) {
  ::quarn_cuda::emu::detail::ref(address).compare_exchange_strong(compare, val, std::memory_order_relaxed);
  return compare;  // the old value, whether or not it matched
}
inline unsigned atomicInc(unsigned* address, unsigned val) {
  // Wraps to 0 once old reaches val: with val 5, old 3 becomes 4 and old 5 becomes 0; val 0 keeps
  // the word at 0.
  return ::quarn_cuda::emu::detail::update(address, [val](unsigned old) { return old >= val ? 0u : old + 1; });
}
inline unsigned atomicDec(unsigned* address, unsigned val) {
  // Resets to val when old is 0 or above val: with val 5, old 0 becomes 5, old 9 becomes 5 and old
  // 3 becomes 2.
  return ::quarn_cuda::emu::detail::update(
      address, [val](unsigned old) { return (old == 0 || old > val) ? val : old - 1; });
}

// The scoped variants behave alike on the host.
#define QUARN_EMU_SCOPED_ATOMIC(name)                                   \
  template <class T, class... V>                                        \
  T name##_block(T* address, V... v) {                                  \
    return name(address, v...);                                         \
  }                                                                     \
  template <class T, class... V>                                        \
  T name##_system(T* address, V... v) {                                 \
    return name(address, v...);                                         \
  }
// Each use adds name_block and name_system templates that forward all arguments unchanged, so they
// accept exactly what the plain name accepts; atomicInc and atomicDec get no scoped forms.
QUARN_EMU_SCOPED_ATOMIC(atomicAdd)
QUARN_EMU_SCOPED_ATOMIC(atomicSub)
QUARN_EMU_SCOPED_ATOMIC(atomicExch)
QUARN_EMU_SCOPED_ATOMIC(atomicAnd)
QUARN_EMU_SCOPED_ATOMIC(atomicOr)
QUARN_EMU_SCOPED_ATOMIC(atomicXor)
QUARN_EMU_SCOPED_ATOMIC(atomicMax)
QUARN_EMU_SCOPED_ATOMIC(atomicMin)
QUARN_EMU_SCOPED_ATOMIC(atomicCAS)
#undef QUARN_EMU_SCOPED_ATOMIC

inline void __threadfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
// A real seq_cst fence, because other blocks and the host run on other OS threads.
inline void __threadfence_system() { std::atomic_thread_fence(std::memory_order_seq_cst); }
// Threads of one block share an OS thread: only the compiler must not reorder.
inline void __threadfence_block() { std::atomic_signal_fence(std::memory_order_seq_cst); }
