/*
 * Reference product C = A_noisy times B^T, where both are row-major with k bytes per row. It is
 * computed one rank-wide column slice at a time, C is kept across slices, and the visitor sees the
 * running C after each slice.
 */
#include "zk_pow/reference/product.hpp"

#include "require.hpp"

#include <tbb/blocked_range.h>
#include <quarn/parallel_for.hpp>

#include <vector>

namespace zk_pow::reference {

std::uint32_t dot_slice(std::span<const std::int8_t> a_row, std::span<const std::int8_t> b_row, std::uint64_t begin,
                        std::uint64_t end) {
  // Unsigned arithmetic gives the two's-complement wrap without overflow.
  std::uint32_t sum = 0;
  for (std::uint64_t c = begin; c < end; ++c) {
    // Each int8 product fits in int32; converting it to uint32 and summing wraps modulo 2^32.
    sum += static_cast<std::uint32_t>(static_cast<std::int32_t>(a_row[c]) * static_cast<std::int32_t>(b_row[c]));
  }
  return sum;
}

void checkpoint_products(std::span<const std::int8_t> a_noisy, std::span<const std::int8_t> bt_noisy,
                         const Shape& shape, const CheckpointVisitor& visit) {
  const std::uint64_t m = shape.m, n = shape.n, k = shape.k;
  require(a_noisy.size() == m * k, "a_noisy must hold m*k bytes");
  require(bt_noisy.size() == n * k, "bt_noisy must hold n*k bytes");
  // C starts at zero and is never reset, so checkpoint q holds dot products over columns 0 .. (q +
  // 1) * rank - 1.
  std::vector<std::int32_t> c(m * n, 0);
  for (std::uint64_t q = 0; q < shape.checkpoint_count(); ++q) {
    const std::uint64_t begin = q * shape.rank, end = begin + shape.rank;
    // Rows of C are independent; each is written by one task.
    quarn::parallel_for(tbb::blocked_range<std::uint64_t>(0, m), [&](const tbb::blocked_range<std::uint64_t>& rows) {
      for (std::uint64_t i = rows.begin(); i < rows.end(); ++i) {
        const auto a_row = a_noisy.subspan(i * k, k);
        for (std::uint64_t j = 0; j < n; ++j) {
          const auto b_row = bt_noisy.subspan(j * k, k);
          auto& cell = c[i * n + j];
          // Adding through uint32 gives the same wrapped 32-bit value as dot_slice, without signed
          // overflow.
          cell = static_cast<std::int32_t>(static_cast<std::uint32_t>(cell) + dot_slice(a_row, b_row, begin, end));
        }
      }
    });
    // The visitor runs after parallel_for returns, so it sees every row of this checkpoint filled
    // in.
    visit(q, c);
  }
}

}  // namespace zk_pow::reference
