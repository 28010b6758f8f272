// Shuffles, votes and reductions, run by the last lane to arrive. A lane
// reading from a lane outside the mask keeps its own value (undefined on the
// device).

#include <quarn_cuda/emu/warp_collective.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>

namespace quarn_cuda::emu::detail {

namespace {

template <class F>
void for_each_lane(std::uint32_t mask, F f) {
  // Calls f once for each set bit, lowest first, because mask &= mask - 1 clears the lowest set
  // bit.
  while (mask != 0) {
    f(static_cast<std::uint32_t>(std::countr_zero(mask)));
    mask &= mask - 1;
  }
}

// Each lane takes the value of lane source(...), or its own when that is
// negative or not taking part.
template <class Source>
void shuffle(LaneCall* const* lanes, std::uint32_t mask, Source source) {
  for_each_lane(mask, [&](std::uint32_t i) {
    const LaneCall& call = *lanes[i];
    const int width = call.width;
    // Start of the lane's segment, which is lane rounded down to a multiple of width when width is
    // a power of two: lane 13 with width 8 gives 8.
    const int first = static_cast<int>(i) & ~(width - 1);
    const int src = source(static_cast<int>(i), first, width, call.arg);
    const bool taken = src >= 0 && src < 32 && ((mask >> src) & 1) != 0;
    // Reads the source lane's value, never its result, so every lane sees the values from before
    // the shuffle no matter which lane is written first.
    lanes[i]->result = taken ? lanes[src]->value : call.value;
  });
}

template <class F>
void reduce(LaneCall* const* lanes, std::uint32_t mask, F combine) {
  // The first lane's value seeds acc, so no operation needs an identity element such as all-ones
  // for AND.
  bool first = true;
  std::uint32_t acc = 0;
  for_each_lane(mask, [&](std::uint32_t i) {
    const auto v = static_cast<std::uint32_t>(lanes[i]->value);
    acc = first ? v : combine(acc, v);
    first = false;
  });
  // Every lane in the mask gets the same result. Lanes outside the mask are left untouched.
  for_each_lane(mask, [&](std::uint32_t i) { lanes[i]->result = acc; });
}

}  // namespace

void op_sync(LaneCall* const*, std::uint32_t) {}

void op_shfl_idx(LaneCall* const* lanes, std::uint32_t mask) {
  // The source is taken within the segment, modulo width: width 16, lane 20 and src_lane 3 read
  // lane 19.
  shuffle(lanes, mask, [](int, int first, int width, int src_lane) { return first + (src_lane & (width - 1)); });
}

void op_shfl_up(LaneCall* const* lanes, std::uint32_t mask) {
  // With width 8 and delta 2, lane 9 would read lane 7, which lies before its segment starting at
  // 8, so lane 9 keeps its own value.
  shuffle(lanes, mask, [](int lane, int first, int, int delta) { return lane - delta >= first ? lane - delta : -1; });
}

void op_shfl_down(LaneCall* const* lanes, std::uint32_t mask) {
  shuffle(lanes, mask, [](int lane, int first, int width, int delta) {
    return lane + delta < first + width ? lane + delta : -1;
  });
}

// Lanes may read from earlier segments but not from later ones.
void op_shfl_xor(LaneCall* const* lanes, std::uint32_t mask) {
  shuffle(lanes, mask, [](int lane, int first, int width, int lane_mask) {
    // Only the low five bits of lane_mask are used. With width 8 and lane_mask 8, lane 9 reads
    // lane 1 from an earlier segment, which is allowed.
    const int src = lane ^ (lane_mask & 31);
    return src < first + width ? src : -1;
  });
}

void op_ballot(LaneCall* const* lanes, std::uint32_t mask) {
  std::uint32_t bits = 0;
  // Bit i is set when lane i passed a nonzero value; bits of lanes outside the mask stay 0.
  for_each_lane(mask, [&](std::uint32_t i) { bits |= (lanes[i]->value != 0 ? 1u : 0u) << i; });
  for_each_lane(mask, [&](std::uint32_t i) { lanes[i]->result = bits; });
}

void op_reduce_add(LaneCall* const* l, std::uint32_t m) {
  reduce(l, m, [](std::uint32_t a, std::uint32_t b) { return a + b; });
}
void op_reduce_min_u32(LaneCall* const* l, std::uint32_t m) {
  reduce(l, m, [](std::uint32_t a, std::uint32_t b) { return std::min(a, b); });
}
void op_reduce_max_u32(LaneCall* const* l, std::uint32_t m) {
  reduce(l, m, [](std::uint32_t a, std::uint32_t b) { return std::max(a, b); });
}
void op_reduce_min_s32(LaneCall* const* l, std::uint32_t m) {
  // Compares as signed, so 0xffffffff (-1) is less than 1 here, though it is the largest value in
  // the u32 form.
  reduce(l, m, [](std::uint32_t a, std::uint32_t b) {
    return static_cast<std::uint32_t>(std::min(static_cast<std::int32_t>(a), static_cast<std::int32_t>(b)));
  });
}
void op_reduce_max_s32(LaneCall* const* l, std::uint32_t m) {
  reduce(l, m, [](std::uint32_t a, std::uint32_t b) {
    return static_cast<std::uint32_t>(std::max(static_cast<std::int32_t>(a), static_cast<std::int32_t>(b)));
  });
}
void op_reduce_and(LaneCall* const* l, std::uint32_t m) {
  reduce(l, m, [](std::uint32_t a, std::uint32_t b) { return a & b; });
}
void op_reduce_or(LaneCall* const* l, std::uint32_t m) {
  reduce(l, m, [](std::uint32_t a, std::uint32_t b) { return a | b; });
}
void op_reduce_xor(LaneCall* const* l, std::uint32_t m) {
  reduce(l, m, [](std::uint32_t a, std::uint32_t b) { return a ^ b; });
}

}  // namespace quarn_cuda::emu::detail
