#pragma once
// Tail mode: A is zero except one run of tail_len bytes whose slot advances
// per attempt.

#include "zk_pow/reference/keys.hpp"

#include <quarn/error.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zk_pow::reference {

inline constexpr std::uint64_t kMaxTailLen = 32;
using LaneNonce = std::array<std::uint8_t, 16>;
using TailValues = std::array<std::int8_t, kMaxTailLen>;  // zero beyond tail_len

// A digest byte d becomes (d mod 129) - 64.
std::int8_t tail_value(std::uint8_t digest_byte);

// The run of one attempt from unkeyed BLAKE3(job_key || lane_nonce || attempt_counter LE).
// Precondition: tail_len <= 32.
TailValues tail_values(const Key& job_key, const LaneNonce& lane_nonce, std::uint64_t attempt_counter,
                       std::uint64_t tail_len);

// Flat offset in A of the first byte of slot p: 1024 / tail_len slots per chunk.
std::uint64_t tail_offset(std::uint64_t slot, std::uint64_t tail_len);

// Slots that lie wholly inside A (m x k): floor(m*k / tail_len).
// Errors: "invalid tail_len" (not in 1 ... 32 or not dividing 1024),
// "tail_len too large for A matrix" (no slot fits).
quarn::Result<std::uint64_t> tail_slot_count(std::uint64_t m, std::uint64_t k, std::uint64_t tail_len);

// The m x k matrix that is zero except the first tail_len values at slot p.
std::vector<std::int8_t> tail_matrix(std::uint64_t m, std::uint64_t k, std::uint64_t tail_len, std::uint64_t slot,
                                     const TailValues& values);

}  // namespace zk_pow::reference
