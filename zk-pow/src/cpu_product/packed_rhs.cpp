#include <zk_pow/cpu_product/packed_rhs.hpp>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <cstdlib>
#include <new>
#include <stdexcept>

namespace zk_pow::cpu_product {
namespace {

// vpdpbusd and vpmaddubsw multiply an unsigned byte by a signed one. Both
// operands of the puzzle are signed, so the right operand is stored plus 64
// and every product sum is corrected by 64 * (the left row's sum), see the
// proof beside the kernels. That needs every value in -64 ... 63.
constexpr int kShift = 64;

bool fits_shift(Operand bt, std::uint64_t columns) {
  return tbb::parallel_reduce(
      tbb::blocked_range<std::uint64_t>(0, bt.rows), true,
      [&](const tbb::blocked_range<std::uint64_t>& rows, bool fits) {
        for (std::uint64_t r = rows.begin(); fits && r < rows.end(); ++r) {
          const std::int8_t* row = bt.data + r * bt.ld;
          bool row_fits = true;
          for (std::uint64_t c = 0; c < columns; ++c) row_fits &= row[c] >= -kShift && row[c] < kShift;
          fits = row_fits;
        }
        return fits;
      },
      [](bool x, bool y) { return x && y; });
}

}  // namespace

void PackedRhs::FreeAligned::operator()(std::uint8_t* p) const { std::free(p); }

PackedRhs PackedRhs::pack(Operand bt, std::uint64_t k, std::uint64_t rank) {
  if (rank == 0) throw std::invalid_argument("PackedRhs::pack: rank must be positive");
  if (bt.rows > 0 && (bt.data == nullptr || bt.ld < k)) throw std::invalid_argument("PackedRhs::pack: bad operand");
  PackedRhs out;
  out.n_ = bt.rows;
  out.rank_ = rank;
  out.checkpoints_ = k / rank;
  out.groups_ = (rank + 3) / 4;
  out.panels_ = (bt.rows + kPanelWidth - 1) / kPanelWidth;
  const std::uint64_t columns = out.checkpoints_ * rank;
  out.shift_ = fits_shift(bt, columns) ? kShift : 0;

  const std::uint64_t group_bytes = kPanelWidth * 4;
  const std::uint64_t bytes = out.panels_ * out.checkpoints_ * out.groups_ * group_bytes;
  if (bytes == 0) return out;
  auto* raw = static_cast<std::uint8_t*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
  if (raw == nullptr) throw std::bad_alloc();
  out.data_.reset(raw);

  const auto shift = static_cast<std::uint8_t>(out.shift_);
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, out.panels_), [&](const tbb::blocked_range<std::uint64_t>& ps) {
    for (std::uint64_t p = ps.begin(); p < ps.end(); ++p) {
      for (std::uint64_t q = 0; q < out.checkpoints_; ++q) {
        std::uint8_t* dst = raw + (p * out.checkpoints_ + q) * out.groups_ * group_bytes;
        for (std::uint64_t col = 0; col < kPanelWidth; ++col) {
          const std::uint64_t row = p * kPanelWidth + col;
          const std::int8_t* src = row < bt.rows ? bt.data + row * bt.ld + q * rank : nullptr;
          for (std::uint64_t c = 0; c < out.groups_ * 4; ++c) {
            // Padding (past n, or past the slice) stores the shifted zero; its
            // products are discarded or meet a zero of the left operand.
            const int value = (src != nullptr && c < rank) ? src[c] : 0;
            dst[(c / 4) * group_bytes + col * 4 + c % 4] = static_cast<std::uint8_t>(value + shift);
          }
        }
      }
    }
  });
  return out;
}

}  // namespace zk_pow::cpu_product
