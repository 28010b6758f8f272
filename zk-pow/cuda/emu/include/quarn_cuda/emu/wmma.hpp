#pragma once
// nvcuda::wmma for 16x16x16 products of signed or unsigned bytes with 32-bit
// integer accumulators.
//
// Each lane holds eight elements of a fragment, in a layout of our own (the
// hardware's is unspecified too): lane l, element e is
//   matrix_a:    row l / 2, column (l % 2) * 8 + e   (A is 16x16, m by k)
//   matrix_b:    column l / 2, row (l % 2) * 8 + e   (B is 16x16, k by n)
//   accumulator: row l / 2, column (l % 2) * 8 + e   (C is 16x16, m by n)
// load, store and mma are warp collectives of the whole warp: the last lane
// to arrive does the work for all 32.

#include <quarn_cuda/emu/warp_collective.hpp>

#include <cstdint>
#include <type_traits>

namespace quarn_cuda::emu::detail {

inline constexpr std::uint32_t wmma_matrix_a = 0;
inline constexpr std::uint32_t wmma_matrix_b = 1;
inline constexpr std::uint32_t wmma_accumulator = 2;
inline constexpr std::uint32_t wmma_kind_mask = 3;
inline constexpr std::uint32_t wmma_col_major = 4;  // memory layout of a load or store
inline constexpr std::uint32_t wmma_a_signed = 8;   // mma: element signedness of A and B
inline constexpr std::uint32_t wmma_b_signed = 16;

void op_wmma_load(LaneCall* const* lanes, std::uint32_t mask);
void op_wmma_store(LaneCall* const* lanes, std::uint32_t mask);
void op_wmma_mma(LaneCall* const* lanes, std::uint32_t mask);

inline void wmma_collective(WarpOp op, std::uint32_t flags, const void* in0, const void* in1, const void* in2,
                            void* out, unsigned ldm) {
  LaneCall call;
  call.op = op;
  call.mask = 0xffffffffu;
  call.flags = flags;
  call.in[0] = in0;
  call.in[1] = in1;
  call.in[2] = in2;
  call.out = out;
  call.arg = static_cast<std::int32_t>(ldm);
  warp_collective(call);
}

}  // namespace quarn_cuda::emu::detail

namespace nvcuda::wmma {

struct matrix_a {};
struct matrix_b {};
struct accumulator {};
struct row_major {};
struct col_major {};
enum layout_t { mem_row_major, mem_col_major };

template <class Use, int M, int N, int K, class T, class Layout = void>
struct fragment {
  static_assert(M == 16 && N == 16 && K == 16, "the emulation provides the 16x16x16 shape only");
  static_assert(std::is_same_v<Use, accumulator> ? std::is_same_v<T, int>
                                                 : (std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>),
                "the emulation provides byte operands with int accumulators only");
  using element_type = T;
  using storage_element_type = T;
  static constexpr int num_elements = 8;
  T x[num_elements];
};

template <class Use, int M, int N, int K, class T, class Layout>
void fill_fragment(fragment<Use, M, N, K, T, Layout>& f, const std::type_identity_t<T>& value) {
  for (auto& e : f.x) e = value;
}

template <class Use, int M, int N, int K, class T, class Layout>
void load_matrix_sync(fragment<Use, M, N, K, T, Layout>& f, const T* p, unsigned ldm) {
  static_assert(!std::is_same_v<Use, accumulator>, "an accumulator load names its memory layout");
  static_assert(std::is_same_v<Layout, row_major> || std::is_same_v<Layout, col_major>,
                "an operand fragment names its layout");
  namespace d = ::quarn_cuda::emu::detail;
  const std::uint32_t flags = (std::is_same_v<Use, matrix_a> ? d::wmma_matrix_a : d::wmma_matrix_b) |
                              (std::is_same_v<Layout, col_major> ? d::wmma_col_major : 0u);
  d::wmma_collective(&d::op_wmma_load, flags, p, nullptr, nullptr, f.x, ldm);
}

template <int M, int N, int K>
void load_matrix_sync(fragment<accumulator, M, N, K, int>& f, const int* p, unsigned ldm, layout_t layout) {
  namespace d = ::quarn_cuda::emu::detail;
  const std::uint32_t flags = d::wmma_accumulator | (layout == mem_col_major ? d::wmma_col_major : 0u);
  d::wmma_collective(&d::op_wmma_load, flags, p, nullptr, nullptr, f.x, ldm);
}

template <int M, int N, int K>
void store_matrix_sync(int* p, const fragment<accumulator, M, N, K, int>& f, unsigned ldm, layout_t layout) {
  namespace d = ::quarn_cuda::emu::detail;
  const std::uint32_t flags = d::wmma_accumulator | (layout == mem_col_major ? d::wmma_col_major : 0u);
  d::wmma_collective(&d::op_wmma_store, flags, f.x, nullptr, nullptr, p, ldm);
}

// Accumulation wraps modulo 2^32, or clamps to the int range with satf.
template <int M, int N, int K, class Ta, class La, class Tb, class Lb>
void mma_sync(fragment<accumulator, M, N, K, int>& d, const fragment<matrix_a, M, N, K, Ta, La>& a,
              const fragment<matrix_b, M, N, K, Tb, Lb>& b, const fragment<accumulator, M, N, K, int>& c,
              bool satf = false) {
  namespace e = ::quarn_cuda::emu::detail;
  const std::uint32_t flags = (std::is_same_v<Ta, signed char> ? e::wmma_a_signed : 0u) |
                              (std::is_same_v<Tb, signed char> ? e::wmma_b_signed : 0u);
  e::LaneCall call;
  call.op = &e::op_wmma_mma;
  call.mask = 0xffffffffu;
  call.flags = flags;
  call.in[0] = a.x;
  call.in[1] = b.x;
  call.in[2] = c.x;
  call.out = d.x;
  call.arg = satf ? 1 : 0;
  e::warp_collective(call);
}

}  // namespace nvcuda::wmma
