#pragma once
// The rendezvous that every warp-level operation is built on.
//
// Each lane fills a LaneCall on its own stack and calls warp_collective. The
// lanes named in the mask (lanes that do not exist in a partial last warp are
// dropped from it) meet; the last one to arrive runs `op` once for all of them,
// reading every lane's inputs and writing every lane's outputs, then wakes the
// others. A lane named in the mask that never arrives (it exited, or waits
// elsewhere forever) leaves the block deadlocked, which the runtime reports.

#include <cstdint>

namespace quarn_cuda::emu::detail {

struct LaneCall;
// lanes[i] is valid for every bit i of mask.
using WarpOp = void (*)(LaneCall* const* lanes, std::uint32_t mask);

struct LaneCall {
  WarpOp op = nullptr;
  std::uint32_t mask = 0;  // as given; normalised by warp_collective
  std::uint32_t lane = 0;  // set by warp_collective
  std::int32_t arg = 0;    // source lane, delta or lane mask
  std::int32_t width = 0;  // shuffle width; 0 when unused
  std::uint32_t flags = 0;
  std::uint64_t value = 0;
  std::uint64_t result = 0;
  const void* in[3] = {nullptr, nullptr, nullptr};
  void* out = nullptr;
};

// Blocks the calling fiber until the lanes of call.mask have all arrived.
// Not noexcept: a fiber abandoned on deadlock is unwound from here.
void warp_collective(LaneCall& call);

// Lanes of the caller's warp that exist and have not exited.
std::uint32_t active_lanes();

// Ends the calling thread's block with an error naming the kernel, the block,
// the thread and `what`.
[[noreturn]] void kernel_fault(const char* what);

// Operations run by the last lane to arrive.
void op_sync(LaneCall* const* lanes, std::uint32_t mask);
void op_shfl_idx(LaneCall* const* lanes, std::uint32_t mask);
void op_shfl_up(LaneCall* const* lanes, std::uint32_t mask);
void op_shfl_down(LaneCall* const* lanes, std::uint32_t mask);
void op_shfl_xor(LaneCall* const* lanes, std::uint32_t mask);
void op_ballot(LaneCall* const* lanes, std::uint32_t mask);
void op_reduce_add(LaneCall* const* lanes, std::uint32_t mask);
void op_reduce_min_u32(LaneCall* const* lanes, std::uint32_t mask);
void op_reduce_max_u32(LaneCall* const* lanes, std::uint32_t mask);
void op_reduce_min_s32(LaneCall* const* lanes, std::uint32_t mask);
void op_reduce_max_s32(LaneCall* const* lanes, std::uint32_t mask);
void op_reduce_and(LaneCall* const* lanes, std::uint32_t mask);
void op_reduce_or(LaneCall* const* lanes, std::uint32_t mask);
void op_reduce_xor(LaneCall* const* lanes, std::uint32_t mask);

}  // namespace quarn_cuda::emu::detail
