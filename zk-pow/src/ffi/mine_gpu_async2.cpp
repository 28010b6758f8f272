/*
 * Drives GPU mining lanes on one shared GpuMinerContext, which holds a single job at a time.
 * setup_job keys the job by hashing the header and configuration, shares Merkle caches among lanes
 * on that job, and runs the job precompute only when the context holds another job. ensure_active
 * copies a lane's seed, bound and difficulty back into the context before that lane mines.
 * submit_attempt resets buffers, generates A, and runs the chosen product and the proof-of-work
 * kernel. poll reads the hit flag once per attempt, builds a proof and returns it on the following
 * poll.
 */
#include <zk_pow/ffi/mine_gpu_async2.hpp>

#include <zk_pow/gpu/kcheckpoint_variant.hpp>
#include <zk_pow/gpu/kernels.hpp>
#include <zk_pow/gpu/precompute.hpp>

#include "../gpu/kernels/launch_support.hpp"

#include <quarn/log.hpp>
#include <quarn_blake3/hasher.hpp>

#include <openssl/rand.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <span>
#include <stdexcept>

namespace zk_pow::ffi::mine_gpu_async2 {

namespace kernels = gpu::kernels;
using gpu::kernels::support::env_set;

namespace {

template <class T>
void put_le(std::uint8_t* out, T value, std::size_t bytes) {
  // Writes the low `bytes` bytes of value, least significant first; callers pass 8 for 64-bit
  // values and 16 for the 128-bit count.
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

bool all_zero(const Bytes32& key) {
  for (auto b : key) {
    if (b != 0) return false;
  }
  return true;
}

// A digest byte becomes a tail value in -64 ... 64: (d mod 129) - 64.
std::int8_t tail_value(std::uint8_t d) {
  // Bytes above 128 wrap around: 129 gives -64, 200 gives 7 and 255 gives 62, while 0 gives -64
  // and 128 gives 64.
  return static_cast<std::int8_t>(d <= 128 ? static_cast<int>(d) - 64 : static_cast<int>(d) - 193);
}

std::span<const std::uint8_t> tail_bytes(const std::array<std::int8_t, 32>& values) {
  // A view over the caller's array, not a copy: it is valid only while that array lives, and it
  // reflects later changes to it.
  return {reinterpret_cast<const std::uint8_t*>(values.data()), values.size()};
}

}  // namespace

enum class AsyncGpuMiner2::Product {
  Fused,            // the K-checkpoint back-end, C untouched
  Xor128Overwrite,  // per checkpoint, the first slice overwrites C
  CutlassXor,       // per checkpoint, XOR epilogue on a cleared C
  PostXorLight,     // refused: needs a vendor GEMM library
  PostXorFull,      // refused: needs a vendor GEMM library
  Slices,           // per checkpoint, simple product and tile XOR on a cleared C
};

AsyncGpuMiner2::AsyncGpuMiner2(gpu::GpuMinerContext& ctx, bool tail_mode) : ctx_(ctx), tail_mode_(tail_mode) {}

AsyncGpuLaneState2 AsyncGpuMiner2::new_lane_state(std::uint64_t lane_index) const {
  // The 72-byte message holds 32 random bytes, then the process id at 32, the device ordinal at
  // 40, wall-clock nanoseconds at 48 (16 bytes) and the lane index at 64, all little-endian. Two
  // lanes' inputs therefore differ by lane, device or process as well as by the random part.
  std::array<std::uint8_t, 72> message{};
  if (RAND_bytes(message.data(), 32) != 1) throw std::runtime_error("the system's secure random generator failed");
  put_le(message.data() + 32, static_cast<std::uint64_t>(::getpid()), 8);
  put_le(message.data() + 40, static_cast<std::uint64_t>(ctx_.device().ordinal()), 8);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock before the epoch is recorded as 0 instead of a negative count.
  put_le(message.data() + 48, static_cast<unsigned __int128>(nanos < 0 ? 0 : nanos), 16);
  put_le(message.data() + 64, lane_index, 8);
  const auto digest = quarn_blake3::blake3_digest(message);

  AsyncGpuLaneState2 lane;
  std::memcpy(lane.lane_nonce.data(), digest.data(), lane.lane_nonce.size());
  return lane;
}

quarn::Result<void> AsyncGpuMiner2::set_lane_bound(AsyncGpuLaneState2& lane, std::uint32_t nbits) {
  // nbits is updated only after difficulty_bound succeeds.
  QUARN_TRY(lane.bound, gpu::precompute::difficulty_bound(ctx_, nbits));
  lane.nbits = nbits;
  return {};
}

quarn::Result<void> AsyncGpuMiner2::setup_job(AsyncGpuLaneState2& lane, const api::IncompleteBlockHeader& header,
                                              const api::MiningConfiguration& configuration, bool use_override,
                                              std::uint32_t nbits_override) {
  const auto header_bytes = header.to_bytes();
  const auto configuration_bytes = configuration.to_bytes();
  // Header bytes are followed by configuration bytes in a zeroed 128-byte buffer; the two
  // encodings together must fit in 128 bytes, and the rest stays zero.
  std::array<std::uint8_t, 128> job_message{};
  std::memcpy(job_message.data(), header_bytes.data(), header_bytes.size());
  std::memcpy(job_message.data() + header_bytes.size(), configuration_bytes.data(), configuration_bytes.size());
  const Bytes32 job_key = quarn_blake3::blake3_digest(job_message);
  // changed compares with this lane's own previous job, not with the context's.
  const bool changed = job_key != lane.job_key;
  ctx_.job().job_key = job_key;
  const std::uint32_t nbits = use_override ? nbits_override : header.nbits;
  // A new job drops the miner's shared trees; lanes still on the old job keep theirs through their
  // own pointers.
  if (caches_key_ != job_key) {
    zero_b_.reset();
    tail_.reset();
    caches_key_ = job_key;
  }

  if (lane.zero_b_cache && !changed) {
    // The same job again (a difficulty change, for example): only the bound moves.
    if (nbits != lane.nbits) QUARN_TRY_VOID(set_lane_bound(lane, nbits));
    QUARN_TRY_VOID(activate_lane(lane));
  } else {
    // The zero-B tree gives b_root, so no n*k buffer is hashed; lanes on the
    // same job share one tree.
    if (!zero_b_) {
      zero_b_ = std::make_shared<const gpu::proof::ZeroMatrixMerkleCache>(
          gpu::proof::ZeroMatrixMerkleCache::create(ctx_.n(), ctx_.k(), job_key));
    }
    // Another lane already ran the precompute for this job, so the context's B seed is reused and
    // only this lane's bound is computed.
    if (current_key_ == job_key) {
      lane.b_seed = ctx_.job().b_seed;
      QUARN_TRY_VOID(set_lane_bound(lane, nbits));
      lane.job_key = job_key;
      QUARN_TRY_VOID(activate_lane(lane));
    } else {
      // Runs the full precompute for a job the context does not hold, committing to the zero-B
      // root; seed, bound and nbits are then read back from the context.
      QUARN_TRY_VOID(gpu::precompute::setup_job(ctx_, header, use_override, nbits_override, zero_b_->root()));
      lane.b_seed = ctx_.job().b_seed;
      lane.bound = ctx_.job().bound;
      lane.nbits = ctx_.job().nbits;
      current_key_ = job_key;
    }
    lane.zero_b_cache = zero_b_;
    lane.job_key = job_key;
  }

  lane.has_job = true;
  lane.header = header;
  lane.configuration = configuration;
  lane.use_override = use_override ? 1 : 0;
  lane.nbits_override = nbits_override;
  lane.stopped = false;

  // The attempt counter, which seeds each tail, restarts only on a new job, so running setup again
  // for the same job does not repeat earlier tails.
  if (changed) lane.attempt_counter = 0;
  if (!tail_mode_) return {};
  // Tail values are cleared on every setup, but the slot counter and index restart only on a new
  // job.
  lane.tail_len = kTailLen;
  lane.tail_values = {};
  if (changed) {
    lane.tail_counter = 0;
    lane.tail_index = 0;
  }
  if (!tail_) {
    tail_ = std::make_shared<const gpu::proof::TailAMerkleCache>(
        gpu::proof::TailAMerkleCache::create(ctx_.m(), ctx_.k(), job_key, kTailLen));
  }
  lane.tail_cache = tail_;
  QUARN_TRY_VOID(kernels::zero_i8_kernel_launch(ctx_));
  // After this, nothing records A as patched, so the next stage_tail reports no previous slot.
  a_tail_slot_.reset();
  return {};
}

quarn::Result<void> AsyncGpuMiner2::activate_lane(AsyncGpuLaneState2& lane) {
  if (all_zero(lane.job_key)) return quarn::Error("cannot activate uninitialized async GPU lane");
  auto& job = ctx_.job();
  job.job_key = lane.job_key;
  job.b_seed = lane.b_seed;
  // Noise B is regenerated only when the device holds another job's noise; switching between lanes
  // of one job skips it.
  if (current_key_ != lane.job_key) {
    QUARN_TRY_VOID(kernels::launch_precompute_noise_b(ctx_));
    current_key_ = lane.job_key;
  }
  job.bound = lane.bound;
  job.nbits = lane.nbits;
  // Ends by uploading the lane's bound into the device's target_bound buffer; the copy's result is
  // the function's result.
  return ctx_.device().copy_to_device(ctx_.buffers().target_bound.ptr, lane.bound.data(), lane.bound.size());
}

// A lane mined while the context holds another lane's job (or difficulty)
// would commit to one job and multiply the noise of another; such a lane is
// activated first.
quarn::Result<void> AsyncGpuMiner2::ensure_active(AsyncGpuLaneState2& lane) {
  const auto& job = ctx_.job();
  // Activation is skipped only when all five values already match; any difference, even in
  // difficulty alone, re-activates the lane.
  if (current_key_ == lane.job_key && job.job_key == lane.job_key && job.b_seed == lane.b_seed &&
      job.bound == lane.bound && job.nbits == lane.nbits) {
    return {};
  }
  return activate_lane(lane);
}

quarn::Result<AsyncGpuMiner2::Product> AsyncGpuMiner2::plan_product(bool full_forced) {
  const unsigned gpu = ctx_.device().ordinal();
  // With the 2x64 fragment tiling the fused product is the only choice whatever the environment
  // says, and a refusal becomes an error.
  if (ctx_.hopper_2x64() != 0) {
    // No per-checkpoint kernel folds the fragment tiling; only the fused native product does.
    if (auto why = gpu::kcheckpoint_variant::fused_path_refusal(ctx_)) {
      return quarn::Error::format("GPU {}: cannot compute the 2x64 fragment tiling: {}", gpu, *why);
    }
    return Product::Fused;
  }
  std::optional<std::string> off;
  // Unless a full reset is forced, the fused path wins when QUARN_GPU_KCHECKPOINT is set and the
  // context does not refuse it; otherwise the reason is kept for the warning.
  if (!full_forced) {
    if (!env_set("QUARN_GPU_KCHECKPOINT")) {
      off = "QUARN_GPU_KCHECKPOINT is not set";
    } else if (auto why = gpu::kcheckpoint_variant::fused_path_refusal(ctx_)) {
      off = std::move(why);
    } else {
      return Product::Fused;
    }
  }
  const bool tile_128 = ctx_.h() == 128 && ctx_.w() == 128;
  // The CUTLASS XOR path needs 128 x 128 tiles, m a multiple of 256 and n a multiple of 128; for
  // example, m = 512 and n = 384 qualify, and a forced full reset picks CutlassXor over
  // Xor128Overwrite.
  if (env_set("QUARN_GPU_CUTLASS_XOR_128") && tile_128 && ctx_.m() % 256 == 0 && ctx_.n() % 128 == 0) {
    return full_forced ? Product::CutlassXor : Product::Xor128Overwrite;
  }
  if (env_set("QUARN_GPU_CUBLAS_POST_XOR_128") && tile_128 && ctx_.n() % 4 == 0) {
    // Both of these are chosen here but refused later by run_product.
    return full_forced ? Product::PostXorFull : Product::PostXorLight;
  }
  // Warns once per miner, and only when the fused path was considered; under full_forced, off
  // stays empty and nothing is logged.
  if (off && !warned_fused_off_) {
    warned_fused_off_ = true;
    quarn::log::get("zk_pow::ffi::mine_gpu_async2")
        ->warn("GPU {}: K-checkpoint fused path off ({}); using the per-checkpoint product", gpu, *off);
  }
  return Product::Slices;
}

quarn::Result<TailStep> AsyncGpuMiner2::stage_tail(AsyncGpuLaneState2& lane) {
  QUARN_TRY(std::uint64_t slots, ctx_.tail_slot_count(lane.tail_len));
  if (!lane.tail_cache) return quarn::Error("tail A cache not initialized");
  TailStep step;
  // tail_counter cycles through the slots: with 4 slots and a counter of 3, slot 3 is used and the
  // counter wraps to 0.
  step.slot = lane.tail_counter % slots;
  // The previous slot is the miner-wide record of what A was last patched with, not this lane's.
  step.has_previous = a_tail_slot_.has_value();
  step.previous_slot = a_tail_slot_.value_or(0);

  // The 56-byte message holds the context's job key, the first 16 bytes of the lane nonce and the
  // attempt counter, so each attempt gets fresh tail values; entries past tail_len are zero.
  std::array<std::uint8_t, 56> message{};
  std::memcpy(message.data(), ctx_.job().job_key.data(), 32);
  std::memcpy(message.data() + 32, lane.lane_nonce.data(), 16);
  put_le(message.data() + 48, lane.attempt_counter, 8);
  const auto digest = quarn_blake3::blake3_digest(message);
  for (std::size_t i = 0; i < lane.tail_values.size(); ++i) {
    lane.tail_values[i] = i < lane.tail_len ? tail_value(digest[i]) : 0;
  }
  const auto tail = tail_bytes(lane.tail_values);
  QUARN_TRY_VOID(ctx_.device().copy_to_device(ctx_.buffers().tail_bytes.ptr, tail.data(), tail.size()));

  // The cache path for the new tail in this slot yields the root that is committed as A's.
  const gpu::proof::TailPath path = lane.tail_cache->updated_tail_path(tail, step.slot);
  QUARN_TRY_VOID(kernels::support::commit_a_root(ctx_, path.back().value));

  lane.tail_counter = (lane.tail_counter + 1) % slots;
  lane.tail_index = step.slot;
  return step;
}

quarn::Result<void> AsyncGpuMiner2::generate_tail(AsyncGpuLaneState2& lane) {
  QUARN_TRY(TailStep step, stage_tail(lane));
  // Disabling fast noise also forces the patch, and then runs the full noise kernel instead of the
  // tail-only one.
  const bool noise_from_a = env_set("QUARN_GPU_TAIL_FAST_NOISE_A_DISABLE");
  if (noise_from_a || env_set("QUARN_GPU_TAIL_A_PATCH_FORCE")) {
    std::array<std::uint8_t, 32> values{};
    std::memcpy(values.data(), lane.tail_values.data(), values.size());
    // Whatever the kernel managed to write, A now holds at most this tail.
    a_tail_slot_ = step.slot;
    QUARN_TRY_VOID(
        kernels::launch_tail_a_patch(ctx_, values, step.has_previous, step.previous_slot, step.slot, lane.tail_len));
  }
  if (noise_from_a) return kernels::launch_noise_a(ctx_);
  return kernels::launch_noise_a_tail_fast(ctx_, step.slot, lane.tail_len);
}

quarn::Result<void> AsyncGpuMiner2::generate_a(AsyncGpuLaneState2& lane) {
  if (tail_mode_) return generate_tail(lane);
  constexpr std::uint8_t kLo = 0xC0;  // -64
  constexpr std::uint8_t kHi = 0x40;  // 64
  // Dense A generates and hashes the whole matrix, while the default works on a sparse prefix;
  // both end with the noise kernel.
  if (env_set("QUARN_GPU_DENSE_A")) {
    QUARN_TRY_VOID(kernels::launch_generate_a(ctx_, kLo, kHi));
    QUARN_TRY_VOID(kernels::launch_hash_a(ctx_));
  } else {
    QUARN_TRY_VOID(kernels::launch_generate_a_sparse_prefix(ctx_, kLo, kHi));
    QUARN_TRY_VOID(kernels::launch_hash_a_sparse_prefix(ctx_));
  }
  return kernels::launch_noise_a(ctx_);
}

quarn::Result<void> AsyncGpuMiner2::run_product(Product product) {
  const std::uint64_t checkpoints = ctx_.checkpoint_count();
  switch (product) {
    case Product::Fused:
      // The fused back-end covers all checkpoints in one launch.
      return kernels::launch_int8_gemm_cutlass_kcheckpoint(ctx_);
    case Product::Xor128Overwrite:
      for (std::uint64_t i = 0; i < checkpoints; ++i) {
        QUARN_TRY_VOID(kernels::launch_int8_gemm_cutlass_xor_128_overwrite(ctx_, i, i == 0));
      }
      return {};
    case Product::CutlassXor:
      for (std::uint64_t i = 0; i < checkpoints; ++i) QUARN_TRY_VOID(kernels::launch_int8_gemm_cutlass_xor(ctx_, i));
      return {};
    case Product::PostXorLight:
      return quarn::Error("cuBLAS post-xor beta fallback disabled in this build (QUARN_GPU_NO_CUBLAS=1)");
    case Product::PostXorFull:
      return quarn::Error("cuBLAS post-xor fallback disabled in this build (QUARN_GPU_NO_CUBLAS=1)");
    case Product::Slices:
      for (std::uint64_t i = 0; i < checkpoints; ++i) {
        QUARN_TRY_VOID(kernels::launch_int8_gemm(ctx_, i));
        QUARN_TRY_VOID(kernels::launch_tile_xor(ctx_, i));
      }
      return {};
  }
  return {};
}

quarn::Result<void> AsyncGpuMiner2::submit_attempt(AsyncGpuLaneState2& lane) {
  if (lane.stopped) return quarn::Error("async GPU miner lane is stopped");
  if (!lane.has_current_job()) return quarn::Error("async GPU miner lane has no current job");
  // Stopped lanes and lanes without a job are refused before the context is switched to this lane.
  QUARN_TRY_VOID(ensure_active(lane));

  const bool full_forced = env_set("QUARN_GPU_RESET_C_FULL_FORCE") || env_set("QUARN_GPU_WMMA_EXPERIMENTAL") ||
                           env_set("QUARN_GPU_CUTLASS_EXPERIMENTAL");
  QUARN_TRY(Product product, plan_product(full_forced));
  // The per-checkpoint product accumulates into C, so C must start from zero.
  const bool light = !full_forced && product != Product::Slices;
  // The light reset is used only for unforced, non-Slices products: Fused without forcing takes
  // it, while any forced product takes the full reset.
  QUARN_TRY_VOID(light ? kernels::reset_buffers_light(ctx_) : kernels::reset_buffers(ctx_));
  // Set before the launches: poll reads the device hit flag only while this flag is up.
  lane.attempt_unpolled = true;
  QUARN_TRY_VOID(generate_a(lane));
  QUARN_TRY_VOID(run_product(product));
  QUARN_TRY_VOID(kernels::launch_jackpot_pow(ctx_));
  QUARN_TRY_VOID(kernels::launch_snapshot_a_rows(ctx_));
  // Counted only after every launch was enqueued, so the next tail derives from the new value.
  ++lane.attempt_counter;
  return {};
}

gpu::proof::HitGeometry AsyncGpuMiner2::hit_geometry(const AsyncGpuLaneState2& lane) const {
  gpu::proof::HitGeometry g;
  g.m = ctx_.m();
  g.n = ctx_.n();
  g.k = ctx_.k();
  g.noise_rank = ctx_.rank();
  g.h = ctx_.h();
  g.w = ctx_.w();
  g.hopper_2x64 = ctx_.hopper_2x64() != 0;
  g.job_key = lane.job_key;
  return g;
}

quarn::Result<PollOutcome> AsyncGpuMiner2::poll(AsyncGpuLaneState2& lane) {
  // A stopped lane reports Stopped, a held proof is handed out next, and only after that is the
  // device read.
  if (lane.stopped) return PollOutcome{PollOutcome::Kind::Stopped, std::nullopt};
  if (lane.pending) {
    PollOutcome out{PollOutcome::Kind::Proof, std::move(lane.pending)};
    lane.pending.reset();
    return out;
  }
  // One device read per submitted attempt; further polls return an empty outcome until the next
  // submit.
  if (!lane.attempt_unpolled) return PollOutcome{};
  lane.attempt_unpolled = false;
  const auto& b = ctx_.buffers();
  std::int32_t hit_flag = 0;
  QUARN_TRY_VOID(ctx_.device().copy_to_host(&hit_flag, b.hit_flag.ptr, sizeof hit_flag));
  if (hit_flag == 0) return PollOutcome{};
  gpu::ProofGpuData hit;
  QUARN_TRY_VOID(ctx_.device().copy_to_host(&hit, b.hit_record.ptr, sizeof hit));
  if (!lane.zero_b_cache) return quarn::Error("zero B cache not initialized");

  const gpu::proof::HitGeometry geometry = hit_geometry(lane);
  std::optional<PlainProof> proof;
  // Tail mode rebuilds the proof from the lane's current tail values and slot; otherwise A is read
  // back from the device.
  if (tail_mode_) {
    if (!lane.tail_cache) return quarn::Error("tail A cache not initialized");
    QUARN_TRY(PlainProof built, lane.tail_cache->build_proof(geometry, hit, tail_bytes(lane.tail_values),
                                                             lane.tail_index, *lane.zero_b_cache));
    proof = std::move(built);
  } else {
    if (!lane.header) return quarn::Error("async GPU miner lane has no current job");
    QUARN_TRY(PlainProof built, gpu::proof::build_plain_proof(geometry, hit, gpu::proof::read_a_matrix(ctx_),
                                                              lane.zero_b_cache.get()));
    proof = std::move(built);
  }

  // The proof is held with the header bytes and override tag and returned by the next poll; this
  // poll still reports nothing.
  PendingProof pending;
  pending.proof = std::move(*proof);
  if (lane.header) {
    const auto bytes = lane.header->to_bytes();
    pending.header.assign(bytes.begin(), bytes.end());
  }
  pending.override_tag = PendingProof::make_override_tag(lane.use_override, lane.nbits_override);
  lane.pending = std::move(pending);
  return PollOutcome{};
}

}  // namespace zk_pow::ffi::mine_gpu_async2
