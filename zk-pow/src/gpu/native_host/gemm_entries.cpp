/*
 * Computes on the CPU what each INT8 GEMM entry writes. Each C element is the int8 dot product of
 * row i of a with row j of bt over columns [k_off, k_off + k_len), saturated to int32 and then
 * merged with the old C value. gemm_accumulate merges by float add, tuned and tile_probe by
 * beta-scaled wrapping add, and the xor entries by wrapping add or overwrite, XORing each block
 * into per-tile words. Every entry checks launch_problem first and returns false before writing C;
 * the stream is ignored.
 */
#include "gemm_entries.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace zk_pow::gpu::native_host {
namespace {

// Returned by launch_problem; only the xor entries print them.
constexpr const char* kInvalidConfiguration = "invalid configuration argument";
constexpr const char* kInvalidArgument = "invalid argument";

// What the runtime would report for this launch, or null when it starts.
const char* launch_problem(const std::int8_t* a, const std::int8_t* bt, const std::int32_t* c, int m, int n, int lda,
                           int k_off, int k_len) {
  // An empty grid is reported before the pointer checks, so m = 0 with null pointers yields the
  // configuration message.
  if (m <= 0 || n <= 0) return kInvalidConfiguration;
  // k_len = 0 passes and makes every slice product 0.
  if (a == nullptr || bt == nullptr || c == nullptr || lda < 0 || k_off < 0 || k_len < 0) return kInvalidArgument;
  return nullptr;
}

// One element's slice product, accumulated with saturation as the tensor cores do.
std::int32_t slice_dot(const std::int8_t* a, const std::int8_t* bt, int i, int j, int lda, int k_off, int k_len) {
  // a and bt share row stride lda; the 64-bit cast keeps i * lda from overflowing int.
  const std::int8_t* a_row = a + static_cast<std::int64_t>(i) * lda + k_off;
  const std::int8_t* b_row = bt + static_cast<std::int64_t>(j) * lda + k_off;
  std::int64_t sum = 0;
  // Each product lies in [-16256, 16384] and the sum is 64-bit, so only the final clamp limits it:
  // 140000 terms of 127 * 127 sum to 2258060000 and store as 2147483647.
  for (int c = 0; c < k_len; ++c) sum += std::int32_t{a_row[c]} * std::int32_t{b_row[c]};
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

std::int32_t wrap_add(std::int32_t x, std::int32_t y) {
  // Unsigned addition wraps modulo 2^32 instead of being undefined: 2147483647 + 1 gives
  // -2147483648.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(x) + static_cast<std::uint32_t>(y));
}

// The float epilogue of LinearCombinationClamp: single-precision sum, rounded
// to nearest (ties to even) and clamped to the 32-bit range.
std::int32_t float_clamp_sum(std::int32_t acc, std::int32_t old) {
  // Each operand is rounded to float first, so large values lose low bits: acc = 16777217 with old
  // = 0 stores 16777216.
  const float sum = static_cast<float>(acc) + static_cast<float>(old);
  if (std::isnan(sum)) return 0;
  // 2147483648.0F is exactly 2^31, and int32 max rounds up to it as a float, so acc = 2147483647
  // with old = 0 saturates here.
  if (sum >= 2147483648.0F) return std::numeric_limits<std::int32_t>::max();
  if (sum < -2147483648.0F) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(std::nearbyint(sum));
}

// C = acc + beta * old over the whole slice, in 32-bit integers.
void integer_epilogue(const std::int8_t* a, const std::int8_t* bt, std::int32_t* c, int m, int n, int lda, int k_off,
                      int k_len, int beta) {
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      std::int32_t& out = c[static_cast<std::int64_t>(i) * n + j];
      // beta * old wraps modulo 2^32: beta = 0 overwrites, beta = 1 accumulates, and beta = 2 with
      // old = 5 and acc = 3 stores 13.
      const std::uint32_t scaled = static_cast<std::uint32_t>(beta) * static_cast<std::uint32_t>(out);
      out = wrap_add(slice_dot(a, bt, i, j, lda, k_off, k_len), static_cast<std::int32_t>(scaled));
    }
  }
}

// XOR of the new C values of rows [r0, r1) x columns [c0, c1), clipped to m x n,
// after storing acc (+ old unless overwrite) into them.
std::uint32_t update_block(const std::int8_t* a, const std::int8_t* bt, std::int32_t* c, int m, int n, int lda,
                           int k_off, int k_len, int r0, int r1, int c0, int c1, bool overwrite) {
  std::uint32_t x = 0;
  // A block that crosses the edge of C updates only its in-range elements, and a block wholly
  // outside returns 0.
  for (int i = r0; i < std::min(r1, m); ++i) {
    for (int j = c0; j < std::min(c1, n); ++j) {
      std::int32_t& out = c[static_cast<std::int64_t>(i) * n + j];
      const std::int32_t acc = slice_dot(a, bt, i, j, lda, k_off, k_len);
      out = overwrite ? acc : wrap_add(acc, out);
      x ^= static_cast<std::uint32_t>(out);
    }
  }
  return x;
}

}  // namespace

bool gemm_accumulate(const std::int8_t* a, const std::int8_t* bt, std::int32_t* c, int m, int n, int lda, int k_off,
                     int k_len, NativeStream) {
  if (launch_problem(a, bt, c, m, n, lda, k_off, k_len) != nullptr) return false;
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      std::int32_t& out = c[static_cast<std::int64_t>(i) * n + j];
      out = float_clamp_sum(slice_dot(a, bt, i, j, lda, k_off, k_len), out);
    }
  }
  return true;
}

bool gemm_accumulate_xor(const std::int8_t* a, const std::int8_t* bt, std::int32_t* c, std::uint32_t* tile_acc, int m,
                         int n, int lda, int k_off, int k_len, int h, int w, int tiles_n, NativeStream) {
  const char* problem = launch_problem(a, bt, c, m, n, lda, k_off, k_len);
  // h, w and tiles_n are checked only when tile_acc is given, so h = 0 is accepted when tile_acc
  // is null.
  if (problem == nullptr && tile_acc != nullptr && (h <= 0 || w <= 0 || tiles_n < 0)) problem = kInvalidArgument;
  if (problem != nullptr) {
    std::fprintf(stderr, "cutlass_gemm_int8_accumulate_xor launch failed: %s\n", problem);
    return false;
  }
  // One 64 x 64 block of C per threadblock, attributed whole to the tile of its first element.
  for (int r0 = 0; r0 < m; r0 += 64) {
    for (int c0 = 0; c0 < n; c0 += 64) {
      const std::uint32_t x = update_block(a, bt, c, m, n, lda, k_off, k_len, r0, r0 + 64, c0, c0 + 64, false);
      // With h = w = 64 and tiles_n = 4, the block at r0 = 128, c0 = 64 XORs into tile_acc[9];
      // with h = 128, the blocks at r0 = 0 and r0 = 64 both land in tile row 0.
      if (tile_acc != nullptr) tile_acc[static_cast<std::int64_t>(tiles_n) * (r0 / h) + c0 / w] ^= x;
    }
  }
  return true;
}

bool gemm_accumulate_xor_128_overwrite(const std::int8_t* a, const std::int8_t* bt, std::int32_t* c,
                                       std::uint32_t* fingerprints, int m, int n, int lda, int k_off, int k_len,
                                       int tiles_n, int checkpoint, int overwrite, NativeStream) {
  const char* problem = launch_problem(a, bt, c, m, n, lda, k_off, k_len);
  if (problem == nullptr && fingerprints != nullptr && (tiles_n < 0 || checkpoint < 0)) problem = kInvalidArgument;
  if (problem != nullptr) {
    std::fprintf(stderr, "cutlass_gemm_int8_accumulate_xor_128_overwrite launch failed: %s\n", problem);
    return false;
  }
  // Checkpoints 0-15 own their word and store into it; from the 17th checkpoint
  // on the word of slot checkpoint mod 16 is folded, so more than 16
  // checkpoints still give the puzzle's fingerprints instead of spilling into
  // the next tile's words.
  const auto put = [&](std::int64_t tile, std::uint32_t x) {
    std::uint32_t& word = fingerprints[16 * tile + checkpoint % 16];
    // Checkpoint 3 stores x into slot 3; checkpoint 17 rotates slot 1 left by 13 bits and XORs in
    // x.
    word = checkpoint < 16 ? x : ((word << 13) | (word >> 19)) ^ x;
  };
  // Each cell covers 256 rows by 128 columns as two 128 x 128 halves, so cell bx feeds tile rows 2
  // * bx and 2 * bx + 1, with 16 words per tile.
  for (int bx = 0; bx * 256 < m; ++bx) {
    for (int by = 0; by * 128 < n; ++by) {
      const int r0 = bx * 256;
      const int c0 = by * 128;
      const bool ow = overwrite != 0;
      const std::uint32_t upper = update_block(a, bt, c, m, n, lda, k_off, k_len, r0, r0 + 128, c0, c0 + 128, ow);
      const std::uint32_t lower =
          update_block(a, bt, c, m, n, lda, k_off, k_len, r0 + 128, r0 + 256, c0, c0 + 128, ow);
      // C is still updated when fingerprints is null; only the words are skipped.
      if (fingerprints == nullptr) continue;
      const std::int64_t t = 2LL * bx * tiles_n + by;
      put(t, upper);
      // For m = 300, cell bx = 1 starts at row 256, so its lower half would begin at row 384; it
      // is skipped and no word is written for a tile row C lacks.
      if (r0 + 128 < m) put(t + tiles_n, lower);
    }
  }
  return true;
}

bool gemm_accumulate_xor_128(const std::int8_t* a, const std::int8_t* bt, std::int32_t* c, std::uint32_t* fingerprints,
                             int m, int n, int lda, int k_off, int k_len, int tiles_n, int checkpoint,
                             NativeStream stream) {
  // With overwrite = 0, slice products are added into C.
  return gemm_accumulate_xor_128_overwrite(a, bt, c, fingerprints, m, n, lda, k_off, k_len, tiles_n, checkpoint, 0,
                                           stream);
}

bool gemm_accumulate_tuned(const std::int8_t* a, const std::int8_t* bt, std::int32_t* c, int m, int n, int lda,
                           int k_off, int k_len, int beta, NativeStream) {
  if (launch_problem(a, bt, c, m, n, lda, k_off, k_len) != nullptr) return false;
  integer_epilogue(a, bt, c, m, n, lda, k_off, k_len, beta);
  return true;
}

bool gemm_tile_probe(const std::int8_t* a, const std::int8_t* bt, std::int32_t* c, int m, int n, int lda, int k_off,
                     int k_len, int beta, int tile_id, NativeStream) {
  // The id is only range-checked; the result equals gemm_accumulate_tuned.
  if (tile_id < 0 || tile_id > 7) {
    std::fprintf(stderr, "cutlass_gemm_int8_tile_probe: unsupported tile_id=%d\n", tile_id);
    return false;
  }
  if (launch_problem(a, bt, c, m, n, lda, k_off, k_len) != nullptr) return false;
  integer_epilogue(a, bt, c, m, n, lda, k_off, k_len, beta);
  return true;
}

}  // namespace zk_pow::gpu::native_host
