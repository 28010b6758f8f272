/*
 * CUDA's block barriers, warp barriers, shuffles, votes and warp reductions, built on two
 * primitives: block_barrier, which counts the threads that passed a non-zero predicate, and
 * warp_collective. Each warp call fills one LaneCall on the calling lane's stack and blocks until
 * the lanes of its mask have arrived; the last lane runs the op for all of them and writes each
 * lane's result. Values travel as raw bits in a 64-bit slot, so floats and integers keep their
 * exact bit patterns through a shuffle.
 */
#pragma once
// Block barriers, warp barriers, shuffles, votes and warp reductions.

#include <quarn_cuda/emu/builtins.hpp>
#include <quarn_cuda/emu/warp_collective.hpp>

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace quarn_cuda::emu::detail {

// The block barrier; returns how many threads passed a non-zero predicate.
int block_barrier(int predicate);

// Only 4- or 8-byte arithmetic types fit, since the value rides in LaneCall's 64-bit slot and
// from_bits narrows 4-byte types back through 32 bits.
template <class T>
inline constexpr bool shuffle_type = std::is_arithmetic_v<T> && (sizeof(T) == 4 || sizeof(T) == 8);

// A 4-byte value goes through uint32_t, so it is zero-extended and the upper 32 bits of the slot
// are always zero.
template <class T>
std::uint64_t to_bits(T v) {
  if constexpr (sizeof(T) == 4) {
    return std::bit_cast<std::uint32_t>(v);
  } else {
    return std::bit_cast<std::uint64_t>(v);
  }
}

// For 4-byte T the upper 32 bits of the result are dropped before the bit cast.
template <class T>
T from_bits(std::uint64_t bits) {
  if constexpr (sizeof(T) == 4) {
    return std::bit_cast<T>(static_cast<std::uint32_t>(bits));
  } else {
    return std::bit_cast<T>(bits);
  }
}

// The result is read after warp_collective returns, because the op run by the last arriving lane
// writes it. A width of 0 marks an op that has no shuffle width.
inline std::uint64_t collect(WarpOp op, unsigned mask, std::uint64_t value, int arg = 0, int width = 0) {
  LaneCall call;
  call.op = op;
  call.mask = mask;
  call.value = value;
  call.arg = arg;
  call.width = width;
  warp_collective(call);
  return call.result;
}

template <class T>
T shuffle(WarpOp op, unsigned mask, T var, int arg, int width) {
  static_assert(shuffle_type<T>, "warp shuffles take 32- or 64-bit arithmetic values");
  return from_bits<T>(collect(op, mask, to_bits(var), arg, width));
}

}  // namespace quarn_cuda::emu::detail

// Predicate 0 is passed and the returned count ignored; only the rendezvous matters.
inline void __syncthreads() { ::quarn_cuda::emu::detail::block_barrier(0); }
inline int __syncthreads_count(int predicate) {
  return ::quarn_cuda::emu::detail::block_barrier(predicate != 0);
}
// True only when every thread of the block passed a non-zero predicate: for a block of 8x4x1 the
// count must reach 32.
inline int __syncthreads_and(int predicate) {
  return ::quarn_cuda::emu::detail::block_barrier(predicate != 0) ==
         static_cast<int>(blockDim.x * blockDim.y * blockDim.z);
}
inline int __syncthreads_or(int predicate) {
  return ::quarn_cuda::emu::detail::block_barrier(predicate != 0) != 0;
}

// A pure rendezvous: op_sync receives the value 0 and its result is discarded.
inline void __syncwarp(unsigned mask = 0xffffffffu) {
  ::quarn_cuda::emu::detail::collect(&::quarn_cuda::emu::detail::op_sync, mask, 0);
}

// The lanes of the warp that exist and have not exited; fibers do not model
// divergence, so a lane inside a branch still counts the lanes outside it.
inline unsigned __activemask() { return ::quarn_cuda::emu::detail::active_lanes(); }

template <class T>
T __shfl_sync(unsigned mask, T var, int src_lane, int width = warpSize) {
  return ::quarn_cuda::emu::detail::shuffle(&::quarn_cuda::emu::detail::op_shfl_idx, mask, var, src_lane, width);
}
template <class T>
T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
  // delta is carried in the signed arg field, so it is converted to int.
  return ::quarn_cuda::emu::detail::shuffle(&::quarn_cuda::emu::detail::op_shfl_up, mask, var,
                                            static_cast<int>(delta), width);
}
template <class T>
T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
  return ::quarn_cuda::emu::detail::shuffle(&::quarn_cuda::emu::detail::op_shfl_down, mask, var,
                                            static_cast<int>(delta), width);
}
template <class T>
T __shfl_xor_sync(unsigned mask, T var, int lane_mask, int width = warpSize) {
  return ::quarn_cuda::emu::detail::shuffle(&::quarn_cuda::emu::detail::op_shfl_xor, mask, var, lane_mask, width);
}

// The ballot's mask of lanes with a true predicate is narrowed to 32 bits.
inline unsigned __ballot_sync(unsigned mask, int predicate) {
  return static_cast<unsigned>(
      ::quarn_cuda::emu::detail::collect(&::quarn_cuda::emu::detail::op_ballot, mask, predicate != 0));
}
inline int __any_sync(unsigned mask, int predicate) { return __ballot_sync(mask, predicate) != 0; }
inline int __all_sync(unsigned mask, int predicate) {
  // Compared with the lanes that took part, which drops lanes a partial warp lacks.
  ::quarn_cuda::emu::detail::LaneCall call;
  call.op = &::quarn_cuda::emu::detail::op_ballot;
  call.mask = mask;
  call.value = predicate != 0;
  ::quarn_cuda::emu::detail::warp_collective(call);
  // warp_collective has normalised call.mask by this point: in a last warp of 20 lanes, a mask of
  // 0xffffffff becomes 0x000fffff, so 20 true predicates give 1.
  return static_cast<unsigned>(call.result) == call.mask;
}

// The value is passed as 32 bits and the result is cast back to T. Add serves both int and
// unsigned with one op because a two's-complement sum wraps identically, while min and max need
// separate signed and unsigned ops.
#define QUARN_EMU_WARP_REDUCE(name, op, T)                                                        \
  inline T name(unsigned mask, T value) {                                                         \
    return static_cast<T>(static_cast<std::uint32_t>(::quarn_cuda::emu::detail::collect(         \
        &::quarn_cuda::emu::detail::op, mask, static_cast<std::uint32_t>(value))));               \
  }
QUARN_EMU_WARP_REDUCE(__reduce_add_sync, op_reduce_add, unsigned)
QUARN_EMU_WARP_REDUCE(__reduce_add_sync, op_reduce_add, int)
QUARN_EMU_WARP_REDUCE(__reduce_min_sync, op_reduce_min_u32, unsigned)
QUARN_EMU_WARP_REDUCE(__reduce_min_sync, op_reduce_min_s32, int)
QUARN_EMU_WARP_REDUCE(__reduce_max_sync, op_reduce_max_u32, unsigned)
QUARN_EMU_WARP_REDUCE(__reduce_max_sync, op_reduce_max_s32, int)
QUARN_EMU_WARP_REDUCE(__reduce_and_sync, op_reduce_and, unsigned)
QUARN_EMU_WARP_REDUCE(__reduce_or_sync, op_reduce_or, unsigned)
QUARN_EMU_WARP_REDUCE(__reduce_xor_sync, op_reduce_xor, unsigned)
#undef QUARN_EMU_WARP_REDUCE
