#pragma once
// Per-attempt buffers: resets, the A fill, the noise of A and of B, the tail
// patch of the device copy of A and the snapshot of a hit tile's rows.

#include "noise.cuh"

namespace quarn_cuda {

// Bytes 16g ... 16g + 15 of the A fill: the group's state starts from its
// index, the seeds and the total, and every byte takes one step.
QUARN_DEVICE_INLINE void a_fill_group(uint64_t total, uint64_t group, int8_t lo, int8_t hi, uint32_t seed0,
                                      uint32_t seed1, uint32_t out[4]) {
  uint32_t s0 = uint32_t(group) ^ seed0;
  uint32_t s1 = uint32_t(total + group) ^ seed1;
  const uint32_t span = uint32_t(int32_t(hi) - int32_t(lo) + 1);  // 1 ... 256
QUARN_UNROLL
  for (int w = 0; w < 4; ++w) out[w] = 0;
QUARN_UNROLL
  for (int b = 0; b < 16; ++b) {
    const uint64_t p = uint64_t(s0) * 0xD2511F53ull;
    s0 = uint32_t(p >> 32) ^ s1 ^ 0x9E3779B9u;
    s1 = uint32_t(p) ^ s0 ^ 0xBB67AE85u;
    const uint32_t byte = (s0 % span + uint32_t(int32_t(lo))) & 0xFFu;
    out[b >> 2] |= byte << (8 * (b & 3));
  }
}

// An empty range (lo > hi) fills nothing rather than dividing by a span of zero or less.
QUARN_DEVICE_INLINE void a_fill(int8_t* a, uint64_t total, int8_t lo, int8_t hi, uint32_t seed0, uint32_t seed1) {
  if (hi < lo) return;
  const uint64_t groups = (total + 15u) / 16u;
  for (uint64_t g = global_thread_index(); g < groups; g += grid_thread_count()) {
    uint32_t w[4];
    a_fill_group(total, g, lo, hi, seed0, seed1, w);
    const uint64_t first = 16u * g;
    if (first + 16u <= total) {
      *reinterpret_cast<uint4*>(a + first) = make_uint4(w[0], w[1], w[2], w[3]);
    } else {
QUARN_UNROLL
      for (int b = 0; b < 16; ++b) {
        if (first + b < total) a[first + b] = int8_t(uint8_t(w[b >> 2] >> (8 * (b & 3))));
      }
    }
  }
}

}  // namespace quarn_cuda

// Zeroes the first c_count words of C, fp_count fingerprint words and
// acc_count accumulator words; thread 0 also clears the hit flag.
extern "C" __global__ void reset_buffers_kernel(int32_t* c_acc, uint32_t* tile_fingerprints, uint32_t* tile_xor_acc,
                                                int32_t* hit_flag, uint32_t c_count, uint32_t fp_count,
                                                uint32_t acc_count) {
  using namespace quarn_cuda;
  const size_t first = global_thread_index();
  const size_t stride = grid_thread_count();
  for (size_t g = first; g < c_count; g += stride) c_acc[g] = 0;
  for (size_t g = first; g < fp_count; g += stride) tile_fingerprints[g] = 0;
  for (size_t g = first; g < acc_count; g += stride) tile_xor_acc[g] = 0;
  if (first == 0) *hit_flag = 0;
}

extern "C" __global__ void zero_i8_kernel(int8_t* buffer, uint32_t count) {
  using namespace quarn_cuda;
  for (size_t g = global_thread_index(); g < count; g += grid_thread_count()) buffer[g] = 0;
}

// Dense fill of rows x cols bytes; lo and hi are signed bytes.
extern "C" __global__ void generate_A_kernel(int8_t* a_matrix, uint32_t rows, uint32_t cols, uint8_t lo, uint8_t hi,
                                             uint32_t seed0, uint32_t seed1) {
  quarn_cuda::a_fill(a_matrix, uint64_t(rows) * cols, int8_t(lo), int8_t(hi), seed0, seed1);
}

// Fill of the first `count` bytes only (the total of the generator is count).
extern "C" __global__ void generate_A_prefix_kernel(int8_t* a_matrix, uint32_t count, uint8_t lo, uint8_t hi,
                                                    uint32_t seed0, uint32_t seed1) {
  quarn_cuda::a_fill(a_matrix, count, int8_t(lo), int8_t(hi), seed0, seed1);
}

// Thread g: one pair hash, the pairs of columns 8g ... 8g + 7 below k.
extern "C" __global__ void precompute_noise_A_pairs_kernel(uint16_t* noise_pair_a, uint16_t* noise_pair_b,
                                                           uint32_t k, uint32_t rank, const uint8_t* key) {
  using namespace quarn_cuda;
  uint32_t kw[8];
  load_key(key, kw);
  const uint32_t groups = (k + 7u) / 8u;
  for (size_t g = global_thread_index(); g < groups; g += grid_thread_count()) {
    uint32_t d[8];
    pair_hash(kw, uint32_t(g), NOISE_TAG_A0, d);
QUARN_UNROLL
    for (uint32_t j = 0; j < 8; ++j) {
      const size_t c = 8 * g + j;
      if (c < k) {
        noise_pair_a[c] = uint16_t(pair_a(d[j], rank));
        noise_pair_b[c] = uint16_t(pair_b(d[j], rank));
      }
    }
  }
}

namespace quarn_cuda {

// Row `row` of a noisy matrix with the pair hashes computed inline, eight
// columns per hash. `raw` is the row of the raw matrix, or null for zero.
QUARN_DEVICE_INLINE void noisy_row_inline_pairs(const int8_t* raw, int8_t* out, const int8_t* left,
                                                const uint32_t key[8], uint32_t k, uint32_t rank, uint32_t tag0) {
  const uint32_t groups = (k + 7u) / 8u;
  for (uint32_t g = threadIdx.x; g < groups; g += blockDim.x) {
    uint32_t d[8];
    pair_hash(key, g, tag0, d);
    uint64_t packed = 0;
QUARN_UNROLL
    for (uint32_t j = 0; j < 8; ++j) {
      const uint32_t c = 8u * g + j;
      const int8_t r = (raw != nullptr && c < k) ? raw[c] : int8_t(0);
      const int8_t v = noisy_byte(r, left, pair_a(d[j], rank), pair_b(d[j], rank));
      packed |= uint64_t(uint8_t(v)) << (8 * j);
    }
    const uint32_t first = 8u * g;
    if (first + 8u <= k && (reinterpret_cast<uintptr_t>(out + first) & 7u) == 0) {
      *reinterpret_cast<uint2*>(out + first) = make_uint2(uint32_t(packed), uint32_t(packed >> 32));
    } else {
      for (uint32_t j = 0; first + j < k && j < 8u; ++j) out[first + j] = int8_t(uint8_t(packed >> (8 * j)));
    }
  }
}

// Rows blockIdx.x, blockIdx.x + gridDim.x, ... below `rows` of a noisy
// matrix: each row's left factor is built in dynamic shared memory (rank + 64
// bytes), then noisy_row(row, left) writes the row.
template <class NoisyRow>
QUARN_DEVICE_INLINE void for_each_noisy_row(const uint8_t* key, uint32_t rows, uint32_t rank, uint32_t tag0,
                                            NoisyRow noisy_row) {
  uint32_t kw[8];
  load_key(key, kw);
  const int8_t* left = reinterpret_cast<const int8_t*>(shared_buf);
  for (uint32_t row = blockIdx.x; row < rows; row += gridDim.x) {
    fill_left_row(shared_buf, kw, row, rank, tag0);
    __syncthreads();
    noisy_row(row, kw, left);
    __syncthreads();
  }
}

}  // namespace quarn_cuda

// Reference noise of A: block i builds row i of the left factor in shared
// memory and hashes the pair tables inline. Dynamic shared memory: rank + 64.
extern "C" __global__ void generate_noise_A_kernel(const int8_t* a_matrix, int8_t* a_noisy, uint32_t m, uint32_t k,
                                                   uint32_t rank, const uint8_t* key) {
  using namespace quarn_cuda;
  for_each_noisy_row(key, m, rank, NOISE_TAG_A0, [&](uint32_t row, const uint32_t* kw, const int8_t* left) {
    const size_t base = size_t(row) * k;
    noisy_row_inline_pairs(a_matrix + base, a_noisy + base, left, kw, k, rank, NOISE_TAG_A0);
  });
}

// As generate_noise_A_kernel with the pairs read from the tables of
// precompute_noise_A_pairs_kernel, one column per thread.
extern "C" __global__ void generate_noise_A_fast_kernel(const int8_t* a_matrix, int8_t* a_noisy, uint32_t m,
                                                        uint32_t k, uint32_t rank, const uint8_t* key,
                                                        const uint16_t* noise_pair_a, const uint16_t* noise_pair_b) {
  using namespace quarn_cuda;
  for_each_noisy_row(key, m, rank, NOISE_TAG_A0, [&](uint32_t row, const uint32_t*, const int8_t* left) {
    const size_t base = size_t(row) * k;
    for (uint32_t c = threadIdx.x; c < k; c += blockDim.x) {
      a_noisy[base + c] = noisy_byte(a_matrix[base + c], left, noise_pair_a[c], noise_pair_b[c]);
    }
  });
}

// As generate_noise_A_fast_kernel for an A that is zero except the tail run
// at slot tail_index; A itself is never read.
extern "C" __global__ void generate_noise_A_tail_fast_kernel(int8_t* a_noisy, const uint8_t* tail_bytes, uint32_t m,
                                                             uint32_t k, uint32_t rank, const uint8_t* key,
                                                             const uint16_t* noise_pair_a,
                                                             const uint16_t* noise_pair_b, uint32_t tail_index,
                                                             uint32_t tail_len) {
  using namespace quarn_cuda;
  const bool has_tail = valid_tail_len(tail_len);
  const uint64_t tail_first = has_tail ? tail_offset(tail_index, tail_len) : 0;
  const uint32_t run = has_tail ? tail_len : 0;
  for_each_noisy_row(key, m, rank, NOISE_TAG_A0, [&](uint32_t row, const uint32_t*, const int8_t* left) {
    const uint64_t base = uint64_t(row) * k;
    for (uint32_t c = threadIdx.x; c < k; c += blockDim.x) {
      const uint64_t f = base + c;
      const int8_t raw = (f >= tail_first && f - tail_first < run) ? int8_t(tail_bytes[f - tail_first]) : int8_t(0);
      a_noisy[f] = noisy_byte(raw, left, noise_pair_a[c], noise_pair_b[c]);
    }
  });
}

// The noise of the all-zero B, transposed: block j builds row j of bt_noisy
// from the "B_tensor" left factor and pair hashes. Dynamic shared memory: rank + 64.
extern "C" __global__ void precompute_noise_B_t_kernel(int8_t* bt_noisy, uint32_t n, uint32_t k, uint32_t rank,
                                                       const uint8_t* key) {
  using namespace quarn_cuda;
  for_each_noisy_row(key, n, rank, NOISE_TAG_B0, [&](uint32_t row, const uint32_t* kw, const int8_t* left) {
    noisy_row_inline_pairs(nullptr, bt_noisy + size_t(row) * k, left, kw, k, rank, NOISE_TAG_B0);
  });
}

// Moves the tail run of the device copy of A: clears the previous slot (when
// previous_slot >= 0) and writes the new one.
extern "C" __global__ void tail_a_patch_kernel(int8_t* a_matrix, const uint8_t* tail, int32_t previous_slot,
                                               uint32_t slot, uint32_t tail_len) {
  using namespace quarn_cuda;
  if (!valid_tail_len(tail_len)) return;
  for (size_t x = global_thread_index(); x < tail_len; x += grid_thread_count()) {
    if (previous_slot >= 0) a_matrix[tail_offset(uint32_t(previous_slot), tail_len) + x] = 0;
    a_matrix[tail_offset(slot, tail_len) + x] = int8_t(tail[x]);
  }
}

// Copies the hit tile's h rows of A (k bytes each) into hit_rows when the
// attempt has a hit. Tiling mode 1 takes rows R and R + 8 (the 2x64 fragment).
extern "C" __global__ void snapshot_a_rows_kernel(const int8_t* a_matrix, int8_t* hit_rows, const int32_t* hit_flag,
                                                  const uint32_t* hit_record, uint32_t k, uint32_t h,
                                                  uint32_t tiling_mode) {
  using namespace quarn_cuda;
  if (*hit_flag == 0 || k == 0) return;
  const uint64_t first_row = hit_record[1];
  const uint64_t total = uint64_t(k) * h;
  for (uint64_t x = global_thread_index(); x < total; x += grid_thread_count()) {
    const uint64_t r = x / k;
    const uint64_t src_row = tiling_mode == 1 ? first_row + (r == 0 ? 0 : 8) : first_row + r;
    hit_rows[x] = a_matrix[src_row * k + x % k];
  }
}
