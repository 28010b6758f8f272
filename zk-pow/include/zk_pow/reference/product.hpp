#pragma once
// The checkpointed product C = a_noisy * bt_noisy^T in wrapping 32-bit integers.

#include "zk_pow/reference/shape.hpp"

#include <cstdint>
#include <functional>
#include <span>

namespace zk_pow::reference {

// Called after checkpoint q with C_q (m x n, row-major): the sum over the
// first (q + 1) * rank columns of the common dimension.
using CheckpointVisitor = std::function<void(std::uint64_t q, std::span<const std::int32_t> c)>;

// a_noisy is m x k and bt_noisy n x k, both row-major.
void checkpoint_products(std::span<const std::int8_t> a_noisy, std::span<const std::int8_t> bt_noisy,
                         const Shape& shape, const CheckpointVisitor& visit);

// One slice of one element: the sum of a[c] * b[c] over c in [begin, end), wrapping.
std::uint32_t dot_slice(std::span<const std::int8_t> a_row, std::span<const std::int8_t> b_row, std::uint64_t begin,
                        std::uint64_t end);

}  // namespace zk_pow::reference
