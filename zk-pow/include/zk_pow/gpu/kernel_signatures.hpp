#pragma once
// The parameter lists of the module kernels the pipeline launches, as C++
// types. A driver launch passes an array of pointers to argument values and
// the driver copies each value with the size and alignment of the entry's
// .param declaration; nothing at the call checks them. Every launch goes
// through an ArgumentPack whose types must be exactly a kernel's list here,
// and a test holds each list against the .param list of the embedded PTX.

#include <zk_pow/gpu/device/device.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>

namespace zk_pow::gpu {

struct ParamLayout {
  std::size_t size = 0;
  std::size_t alignment = 0;
  friend bool operator==(const ParamLayout&, const ParamLayout&) = default;
};

template <class... T>
struct ParamList {
  static constexpr std::array<ParamLayout, sizeof...(T)> layout{ParamLayout{sizeof(T), alignof(T)}...};
};

// The argument values of one launch, kept alive for the call, and the pointer
// array the driver reads them through.
template <class... T>
class ArgumentPack {
 public:
  using List = ParamList<T...>;
  explicit ArgumentPack(T... values) : values_(values...) {
    std::apply([this](auto&... v) { pointers_ = {static_cast<void*>(&v)...}; }, values_);
  }
  ArgumentPack(const ArgumentPack&) = delete;
  ArgumentPack& operator=(const ArgumentPack&) = delete;
  void** pointers() { return pointers_.data(); }

 private:
  std::tuple<T...> values_;
  std::array<void*, sizeof...(T) == 0 ? 1 : sizeof...(T)> pointers_{};
};

namespace kernel_signatures {

using Ptr = device::DevicePtr;  // a device address, .u64
using U32 = std::uint32_t;
using I32 = std::int32_t;
using U8 = std::uint8_t;

#define ZK_POW_KERNEL_SIGNATURE(kernel, ...)                    \
  struct kernel {                                               \
    static constexpr std::string_view name = #kernel;           \
    using Params = ParamList<__VA_ARGS__>;                      \
  }

// c_acc, tile_fingerprints, tile_xor_acc, hit_flag, C words, fingerprint words, accumulator words
ZK_POW_KERNEL_SIGNATURE(reset_buffers_kernel, Ptr, Ptr, Ptr, Ptr, U32, U32, U32);
// a_matrix, bytes
ZK_POW_KERNEL_SIGNATURE(zero_i8_kernel, Ptr, U32);
// a_matrix, m, k, lo, hi, seed0, seed1
ZK_POW_KERNEL_SIGNATURE(generate_A_kernel, Ptr, U32, U32, U8, U8, U32, U32);
// a_matrix, prefix bytes, lo, hi, seed0, seed1
ZK_POW_KERNEL_SIGNATURE(generate_A_prefix_kernel, Ptr, U32, U8, U8, U32, U32);
// a_matrix, bytes, chunks, key, chaining values
ZK_POW_KERNEL_SIGNATURE(hash_a_chunks_kernel, Ptr, U32, U32, Ptr, Ptr);
// source, destination, key, count, root step
ZK_POW_KERNEL_SIGNATURE(hash_a_reduce_kernel, Ptr, Ptr, Ptr, U32, U32);
// noise_pair_a, noise_pair_b, k, rank, attempt_key
ZK_POW_KERNEL_SIGNATURE(precompute_noise_A_pairs_kernel, Ptr, Ptr, U32, U32, Ptr);
// a_matrix, a_noisy, m, k, rank, attempt_key, noise_pair_a, noise_pair_b
ZK_POW_KERNEL_SIGNATURE(generate_noise_A_fast_kernel, Ptr, Ptr, U32, U32, U32, Ptr, Ptr, Ptr);
// a_noisy, tail_bytes, m, k, rank, attempt_key, noise_pair_a, noise_pair_b, tail slot, tail_len
ZK_POW_KERNEL_SIGNATURE(generate_noise_A_tail_fast_kernel, Ptr, Ptr, U32, U32, U32, Ptr, Ptr, Ptr, U32, U32);
// bt_noisy, n, k, rank, b_seed
ZK_POW_KERNEL_SIGNATURE(precompute_noise_B_t_kernel, Ptr, U32, U32, U32, Ptr);
// a_matrix, tail values, previous slot (-1: none), new slot, tail_len
ZK_POW_KERNEL_SIGNATURE(tail_a_patch_kernel, Ptr, Ptr, I32, U32, U32);
// a_noisy, bt_noisy, c_acc, m, n, k, k offset, k length
ZK_POW_KERNEL_SIGNATURE(int8_wmma_gemm_accumulate_kernel, Ptr, Ptr, Ptr, U32, U32, U32, U32, U32);
ZK_POW_KERNEL_SIGNATURE(int8_gemm_accumulate_kernel, Ptr, Ptr, Ptr, U32, U32, U32, U32, U32);
// c_acc, tile_fingerprints, n, tiles_n, checkpoint
ZK_POW_KERNEL_SIGNATURE(tile_xor_update_128x128_vec4_kernel, Ptr, Ptr, U32, U32, U32);
ZK_POW_KERNEL_SIGNATURE(tile_xor_update_128x128_vec4x4_kernel, Ptr, Ptr, U32, U32, U32);
// c_acc, tile_fingerprints, m, n, h, w, tiles_n, checkpoint
ZK_POW_KERNEL_SIGNATURE(tile_xor_update_vec4_kernel, Ptr, Ptr, U32, U32, U32, U32, U32, U32);
ZK_POW_KERNEL_SIGNATURE(tile_xor_update_kernel, Ptr, Ptr, U32, U32, U32, U32, U32, U32);
// tile_xor_acc, tile_fingerprints, tile count, checkpoint
ZK_POW_KERNEL_SIGNATURE(finalize_tile_xor_accum_kernel, Ptr, Ptr, U32, U32);
// tile_fingerprints, attempt_key, target_bound, hit_flag, hit_record, tile count, h, w, tiles_n, layout
ZK_POW_KERNEL_SIGNATURE(jackpot_pow_kernel, Ptr, Ptr, Ptr, Ptr, Ptr, U32, U32, U32, U32, U32);
// a_matrix, hit_rows, hit_flag, hit_record, k, h, layout
ZK_POW_KERNEL_SIGNATURE(snapshot_a_rows_kernel, Ptr, Ptr, Ptr, Ptr, U32, U32, U32);

#undef ZK_POW_KERNEL_SIGNATURE

// Every kernel the pipeline launches.
using Launched =
    std::tuple<reset_buffers_kernel, zero_i8_kernel, generate_A_kernel, generate_A_prefix_kernel, hash_a_chunks_kernel,
               hash_a_reduce_kernel, precompute_noise_A_pairs_kernel, generate_noise_A_fast_kernel,
               generate_noise_A_tail_fast_kernel, precompute_noise_B_t_kernel, tail_a_patch_kernel,
               int8_wmma_gemm_accumulate_kernel, int8_gemm_accumulate_kernel, tile_xor_update_128x128_vec4_kernel,
               tile_xor_update_128x128_vec4x4_kernel, tile_xor_update_vec4_kernel, tile_xor_update_kernel,
               finalize_tile_xor_accum_kernel, jackpot_pow_kernel, snapshot_a_rows_kernel>;

}  // namespace kernel_signatures
}  // namespace zk_pow::gpu
