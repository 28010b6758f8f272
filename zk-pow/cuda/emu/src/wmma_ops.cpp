// nvcuda::wmma 16x16x16 loads, stores and products over the whole warp, in
// the fragment layout documented in quarn_cuda/emu/wmma.hpp.

#include <quarn_cuda/emu/memory_counters.hpp>
#include <quarn_cuda/emu/warp_collective.hpp>
#include <quarn_cuda/emu/wmma.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <limits>

namespace quarn_cuda::emu::detail {

namespace {

// Faults the kernel unless all 32 mask bits are set.
void require_full_warp(std::uint32_t mask, const char* what) {
  if (mask != 0xffffffffu) {
    kernel_fault(fmt::format("{} needs all 32 lanes of the warp (lanes present {:#010x})", what, mask).c_str());
  }
}

// Matrix coordinates (row, column) of element e of lane l. B is k by n and
// its lanes run along columns.
struct Coord {
  int row;
  int col;
};
// In A and the accumulator, lane l holds row l / 2, columns 8*(l%2) to 8*(l%2)+7. For B, row and
// column swap. Element 3 of lane 5 is (2, 11) in A and (11, 2) in B.
Coord coord(std::uint32_t kind, int lane, int e) {
  const int major = lane / 2;
  const int minor = (lane % 2) * 8 + e;
  if (kind == wmma_matrix_b) return {minor, major};
  return {major, minor};
}

// Offset in elements, not bytes: column-major is col * ldm + row, row-major is row * ldm + col.
std::size_t offset(Coord c, unsigned ldm, bool col_major) {
  return col_major ? static_cast<std::size_t>(c.col) * ldm + c.row : static_cast<std::size_t>(c.row) * ldm + c.col;
}

// One wmma load or store for the memory counters: where each lane's fragment
// lies (the same pointer in every lane of a well-formed call).
void count_wmma(LaneCall* const* lanes, bool store) {
  if (!counters::detail::armed()) return;
  const void* base[32];
  for (int lane = 0; lane < 32; ++lane) base[lane] = store ? lanes[lane]->out : lanes[lane]->in[0];
  // ldm and flags are read from lane 0 for the whole warp.
  counters::detail::warp_wmma(store, base, static_cast<unsigned>(lanes[0]->arg), lanes[0]->flags);
}

}  // namespace

void op_wmma_load(LaneCall* const* lanes, std::uint32_t mask) {
  require_full_warp(mask, "wmma::load_matrix_sync");
  count_wmma(lanes, false);
  for (int lane = 0; lane < 32; ++lane) {
    const LaneCall& call = *lanes[lane];
    const std::uint32_t kind = call.flags & wmma_kind_mask;
    const bool col_major = (call.flags & wmma_col_major) != 0;
    const auto ldm = static_cast<unsigned>(call.arg);
    // Accumulator elements are 4-byte int32; A and B elements are single bytes. The element offset
    // is scaled by this size.
    const std::size_t size = kind == wmma_accumulator ? 4 : 1;
    const auto* src = static_cast<const unsigned char*>(call.in[0]);
    auto* dst = static_cast<unsigned char*>(call.out);
    for (int e = 0; e < 8; ++e) {
      std::memcpy(dst + size * e, src + size * offset(coord(kind, lane, e), ldm, col_major), size);
    }
  }
}

void op_wmma_store(LaneCall* const* lanes, std::uint32_t mask) {
  require_full_warp(mask, "wmma::store_matrix_sync");
  count_wmma(lanes, true);
  for (int lane = 0; lane < 32; ++lane) {
    const LaneCall& call = *lanes[lane];
    const bool col_major = (call.flags & wmma_col_major) != 0;
    const auto ldm = static_cast<unsigned>(call.arg);
    const auto* src = static_cast<const std::int32_t*>(call.in[0]);
    auto* dst = static_cast<std::int32_t*>(call.out);
    // Stores use only the accumulator layout and int32 elements.
    for (int e = 0; e < 8; ++e) dst[offset(coord(wmma_accumulator, lane, e), ldm, col_major)] = src[e];
  }
}

// Gathers all 32 lanes' A, B and C fragments into whole 16x16 matrices, multiplies, then scatters
// D back in the accumulator layout.
void op_wmma_mma(LaneCall* const* lanes, std::uint32_t mask) {
  require_full_warp(mask, "wmma::mma_sync");
  int a[16][16];
  int b[16][16];
  std::int64_t c[16][16];
  for (int lane = 0; lane < 32; ++lane) {
    const LaneCall& call = *lanes[lane];
    const bool a_signed = (call.flags & wmma_a_signed) != 0;
    const bool b_signed = (call.flags & wmma_b_signed) != 0;
    const auto* ax = static_cast<const unsigned char*>(call.in[0]);
    const auto* bx = static_cast<const unsigned char*>(call.in[1]);
    const auto* cx = static_cast<const std::int32_t*>(call.in[2]);
    for (int e = 0; e < 8; ++e) {
      const Coord ca = coord(wmma_matrix_a, lane, e);
      const Coord cb = coord(wmma_matrix_b, lane, e);
      const Coord cc = coord(wmma_accumulator, lane, e);
      // Each byte is widened according to its operand's signedness flag: byte 200 stays 200 if
      // unsigned and becomes -56 if signed.
      a[ca.row][ca.col] = a_signed ? static_cast<signed char>(ax[e]) : ax[e];
      b[cb.row][cb.col] = b_signed ? static_cast<signed char>(bx[e]) : bx[e];
      c[cc.row][cc.col] = cx[e];
    }
  }
  for (int m = 0; m < 16; ++m) {
    for (int n = 0; n < 16; ++n) {
      std::int64_t sum = 0;
      // Each product is at most 255 * 255 in size, so 16 of them plus C cannot overflow int64.
      for (int k = 0; k < 16; ++k) sum += static_cast<std::int64_t>(a[m][k]) * b[k][n];
      c[m][n] += sum;
    }
  }
  for (int lane = 0; lane < 32; ++lane) {
    const LaneCall& call = *lanes[lane];
    // Here saturation comes from arg, whereas A and B signedness come from flags.
    const bool satf = call.arg != 0;
    auto* dx = static_cast<std::int32_t*>(call.out);
    for (int e = 0; e < 8; ++e) {
      const Coord cc = coord(wmma_accumulator, lane, e);
      std::int64_t v = c[cc.row][cc.col];
      if (satf) {
        v = std::min<std::int64_t>(std::max<std::int64_t>(v, std::numeric_limits<std::int32_t>::min()),
                                   std::numeric_limits<std::int32_t>::max());
      }
      // Without saturation, the low 32 bits are kept and the value wraps.
      dx[e] = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    }
  }
}

}  // namespace quarn_cuda::emu::detail
