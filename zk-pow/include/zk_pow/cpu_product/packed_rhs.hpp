#pragma once
// The right operand of the fused product (bt_noisy, n x k) rearranged once
// for the kernels. bt_noisy is fixed for a job, so a caller keeps one of these
// for all attempts of the job.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zk_pow::cpu_product {

// Row-major signed bytes: element (r, c) at data[r * ld + c].
struct Operand {
  const std::int8_t* data = nullptr;
  std::uint64_t rows = 0;
  std::uint64_t ld = 0;
};

class PackedRhs {
 public:
  // Columns the kernels consume per panel.
  static constexpr std::uint64_t kPanelWidth = 64;

  // Packs the first (k / rank) * rank columns of bt; the rest of k is never
  // multiplied. Precondition: rank > 0, bt.ld >= k.
  static PackedRhs pack(Operand bt, std::uint64_t k, std::uint64_t rank);

  std::uint64_t n() const { return n_; }
  std::uint64_t rank() const { return rank_; }
  std::uint64_t checkpoints() const { return checkpoints_; }
  // Groups of four K steps per checkpoint slice (the slice zero-padded to a multiple of 4).
  std::uint64_t groups_per_slice() const { return groups_; }
  std::uint64_t panels() const { return panels_; }

  // What was added to every stored byte: 64 when every value lies in
  // -64 ... 63 (the SIMD kernels need that), else 0.
  int shift() const { return shift_; }

  // Groups [g, ...) of slice q of panel p: for each group, kPanelWidth
  // columns of four consecutive bytes.
  const std::uint8_t* panel(std::uint64_t p, std::uint64_t q, std::uint64_t g) const {
    return data_.get() + (((p * checkpoints_ + q) * groups_ + g) * kPanelWidth * 4);
  }

 private:
  struct FreeAligned {
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t[], FreeAligned> data_;
  std::uint64_t n_ = 0;
  std::uint64_t rank_ = 0;
  std::uint64_t checkpoints_ = 0;
  std::uint64_t groups_ = 0;
  std::uint64_t panels_ = 0;
  int shift_ = 0;
};

}  // namespace zk_pow::cpu_product
