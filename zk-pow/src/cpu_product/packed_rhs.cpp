#include <zk_pow/cpu_product/packed_rhs.hpp>

#include <tbb/blocked_range.h>
#include <quarn/parallel_for.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace zk_pow::cpu_product {
namespace {

// vpdpbusd and vpmaddubsw multiply an unsigned byte by a signed one. Both
// operands of the puzzle are signed, so the right operand is stored plus 64
// and every product sum is corrected by 64 * (the left row's sum), see the
// proof beside the kernels. That needs every value in -64 ... 63; an
// operand with other values is stored unshifted for the portable kernel.
constexpr int kShift = 64;

// Adds `shift` to each of the four bytes of `word` modulo 256, without
// carries between them.
std::uint32_t add_to_bytes(std::uint32_t word, std::uint32_t shift) {
  const std::uint32_t spread = shift * 0x01010101U;
  return ((word & 0x7F7F7F7FU) + (spread & 0x7F7F7F7FU)) ^ ((word ^ spread) & 0x80808080U);
}

// Writes slice q of rows [p * 64, p * 64 + 64) of bt into panel layout;
// returns false when a value lies outside -64 ... 63.
bool pack_slice(Operand bt, std::uint64_t p, std::uint64_t q, std::uint64_t rank, std::uint64_t groups, int shift,
                std::uint32_t* dst) {
  constexpr std::uint64_t kWidth = PackedRhs::kPanelWidth;
  const std::uint32_t padding = add_to_bytes(0, static_cast<std::uint32_t>(shift));
  std::uint32_t violations = 0;
  for (std::uint64_t col = 0; col < kWidth; ++col) {
    const std::uint64_t row = p * kWidth + col;
    if (row >= bt.rows) {
      // Past n: the shifted zero; these columns' sums are discarded.
      for (std::uint64_t g = 0; g < groups; ++g) dst[g * kWidth + col] = padding;
      continue;
    }
    const std::int8_t* src = bt.data + row * bt.ld + q * rank;
    const std::uint64_t whole = rank / 4;
    for (std::uint64_t g = 0; g < whole; ++g) {
      std::uint32_t word;
      std::memcpy(&word, src + 4 * g, sizeof word);
      // A byte lies in -64 ... 63 when its bits 7 and 6 agree.
      violations |= ((word << 1) ^ word) & 0x80808080U;
      dst[g * kWidth + col] = add_to_bytes(word, static_cast<std::uint32_t>(shift));
    }
    if (whole < groups) {
      // A slice that is not a multiple of four ends in zeros (the left operand's padding is zero too).
      std::uint8_t tail[4] = {};
      std::memcpy(tail, src + 4 * whole, rank % 4);
      std::uint32_t word;
      std::memcpy(&word, tail, sizeof word);
      violations |= ((word << 1) ^ word) & 0x80808080U;
      dst[whole * kWidth + col] = add_to_bytes(word, static_cast<std::uint32_t>(shift));
    }
  }
  return violations == 0;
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
  const std::uint64_t group_bytes = kPanelWidth * 4;
  const std::uint64_t bytes = out.panels_ * out.checkpoints_ * out.groups_ * group_bytes;
  if (bytes == 0) return out;
  auto* raw = static_cast<std::uint8_t*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
  if (raw == nullptr) throw std::bad_alloc();
  out.data_.reset(raw);

  auto pack_all = [&](int shift) {
    std::atomic<bool> fits{true};
    quarn::parallel_for(tbb::blocked_range<std::uint64_t>(0, out.panels_), [&](const tbb::blocked_range<std::uint64_t>& ps) {
      for (std::uint64_t p = ps.begin(); p < ps.end(); ++p) {
        for (std::uint64_t q = 0; q < out.checkpoints_; ++q) {
          auto* dst = reinterpret_cast<std::uint32_t*>(raw + (p * out.checkpoints_ + q) * out.groups_ * group_bytes);
          if (!pack_slice(bt, p, q, rank, out.groups_, shift, dst)) fits.store(false, std::memory_order_relaxed);
        }
      }
    });
    return fits.load();
  };
  out.shift_ = kShift;
  if (!pack_all(kShift)) {
    out.shift_ = 0;
    pack_all(0);
  }
  return out;
}

}  // namespace zk_pow::cpu_product
