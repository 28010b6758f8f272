/*
 * Portable scalar version of the panel kernel: for each of `rows` rows it keeps 64 unsigned 32-bit
 * column sums. For every group it adds the four-term dot product of the row's int8 values with the
 * panel's bytes read as signed, then stores the sums back into c. The prefetch arguments are
 * unused here.
 */
#include "panel_kernels.hpp"

#include <cstring>

namespace zk_pow::cpu_product::detail {

void panel_kernel_portable(const std::int8_t* a, std::size_t lda, std::size_t rows, const std::uint8_t* panel,
                           std::size_t groups, std::int32_t* c, std::size_t ldc, const std::uint8_t*, std::size_t,
                           bool overwrite) {
  constexpr std::size_t kWidth = 64;
  const auto* b = reinterpret_cast<const std::int8_t*>(panel);
  for (std::size_t r = 0; r < rows; ++r) {
    // Unsigned sums wrap as the device's accumulators do, without overflow.
    std::uint32_t acc[kWidth] = {};
    // Without overwrite, the row's stored sums seed the accumulators, so successive calls add up.
    if (!overwrite) std::memcpy(acc, c + r * ldc, sizeof acc);
    const std::int8_t* a_row = a + r * lda;
    for (std::size_t g = 0; g < groups; ++g) {
      const std::int32_t a0 = a_row[4 * g], a1 = a_row[4 * g + 1], a2 = a_row[4 * g + 2], a3 = a_row[4 * g + 3];
      const std::int8_t* bg = b + g * kWidth * 4;
      for (std::size_t j = 0; j < kWidth; ++j) {
        acc[j] += static_cast<std::uint32_t>(a0 * bg[4 * j] + a1 * bg[4 * j + 1] + a2 * bg[4 * j + 2] +
                                             a3 * bg[4 * j + 3]);
      }
    }
    std::memcpy(c + r * ldc, acc, sizeof acc);
  }
}

}  // namespace zk_pow::cpu_product::detail
