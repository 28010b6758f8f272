#pragma once
// How a miner thread drives its GPU: one context, several lanes (the user's
// pool and the developer fee), each with its own job, and per attempt a
// submit followed by a poll. Lanes share the context's buffers and stream, so
// attempts never overlap on the device.

#include <zk_pow/api/incomplete_block_header.hpp>
#include <zk_pow/api/mining_configuration.hpp>
#include <zk_pow/gpu/async_proof.hpp>
#include <zk_pow/gpu/context.hpp>
#include <zk_pow/gpu/proof.hpp>

#include <quarn/error.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace zk_pow::ffi::mine_gpu_async2 {

using gpu::Bytes32;
using gpu::async_proof::PendingProof;

inline constexpr std::uint64_t kTailLen = 16;

struct AsyncGpuLaneState2 {
  // Built once per job key; lanes holding the same job share them.
  std::shared_ptr<const gpu::proof::ZeroMatrixMerkleCache> zero_b_cache;
  std::optional<PendingProof> pending;
  std::shared_ptr<const gpu::proof::TailAMerkleCache> tail_cache;
  bool has_job = false;
  std::optional<api::IncompleteBlockHeader> header;
  std::optional<api::MiningConfiguration> configuration;  // absent until the first setup_job
  std::uint32_t use_override = 0;
  std::uint32_t nbits_override = 0;
  std::uint64_t attempt_counter = 0;  // attempts since the job key last changed
  Bytes32 job_key{};
  Bytes32 b_seed{};
  Bytes32 bound{};
  std::uint32_t nbits = 0;
  std::uint64_t tail_len = 0;
  std::array<std::int8_t, 32> tail_values{};  // first tail_len used, rest zero
  std::uint64_t tail_counter = 0;             // the next tail slot
  std::uint64_t tail_index = 0;               // the slot of the last attempt's tail
  std::array<std::uint8_t, 16> lane_nonce{};
  bool stopped = false;  // set by an owner retiring the lane; submit and poll refuse
  // A submitted attempt whose hit flag no poll has read yet. Without it a
  // second poll after a hit would read the same flag and build the same
  // proof again.
  bool attempt_unpolled = false;

  bool has_current_job() const { return has_job && configuration.has_value(); }
};

// The host side of one tail attempt, as staged by AsyncGpuMiner2::stage_tail.
struct TailStep {
  std::uint64_t slot = 0;
  bool has_previous = false;        // a tail patched into A earlier, by either lane, is still there
  std::uint64_t previous_slot = 0;  // where it is
};

struct PollOutcome {
  enum class Kind { Proof, NoProof, Stopped };
  Kind kind = Kind::NoProof;
  std::optional<PendingProof> proof;  // with Kind::Proof
};

class AsyncGpuMiner2 {
 public:
  // Borrows the context for the miner's life. The engine always mines in tail mode.
  AsyncGpuMiner2(gpu::GpuMinerContext& ctx, bool tail_mode);

  AsyncGpuLaneState2 new_lane_state(std::uint64_t lane_index) const;

  // Prepares the lane and the context for a job (the engine passes the pool's
  // nbits as the override).
  quarn::Result<void> setup_job(AsyncGpuLaneState2& lane, const api::IncompleteBlockHeader& header,
                                const api::MiningConfiguration& configuration, bool use_override,
                                std::uint32_t nbits_override);
  // Makes the lane's job the context's job.
  quarn::Result<void> activate_lane(AsyncGpuLaneState2& lane);
  // Enqueues one attempt.
  quarn::Result<void> submit_attempt(AsyncGpuLaneState2& lane);
  // Waits for the attempt; a hit becomes a proof handed out by the next poll.
  quarn::Result<PollOutcome> poll(AsyncGpuLaneState2& lane);

  // The host side of a tail attempt: the slot, the tail values from the job
  // key, lane nonce and attempt counter (uploaded to tail_bytes), a_root from
  // the cached tree and attempt_key (both uploaded), and the advanced tail
  // counter. submit_attempt runs it before the device work of the attempt.
  quarn::Result<TailStep> stage_tail(AsyncGpuLaneState2& lane);

  gpu::GpuMinerContext& context() const { return ctx_; }
  const Bytes32& current_key() const { return current_key_; }
  bool tail_mode() const { return tail_mode_; }

 private:
  enum class Product;
  quarn::Result<Product> plan_product(bool full_forced);
  quarn::Result<void> generate_a(AsyncGpuLaneState2& lane);
  quarn::Result<void> generate_tail(AsyncGpuLaneState2& lane);
  quarn::Result<void> run_product(Product product);
  quarn::Result<void> ensure_active(AsyncGpuLaneState2& lane);
  gpu::proof::HitGeometry hit_geometry(const AsyncGpuLaneState2& lane) const;
  quarn::Result<void> set_lane_bound(AsyncGpuLaneState2& lane, std::uint32_t nbits);

  gpu::GpuMinerContext& ctx_;
  Bytes32 current_key_{};
  bool tail_mode_ = true;
  bool warned_fused_off_ = false;
  // The slot of the tail that the patch kernel last wrote into a_matrix, by
  // whichever lane: A belongs to the device, not to a lane, so the next patch
  // erases exactly what is there. Empty while A is all zero.
  std::optional<std::uint64_t> a_tail_slot_;
  // The caches of the job last set up, shared with every lane that takes it.
  Bytes32 caches_key_{};
  std::shared_ptr<const gpu::proof::ZeroMatrixMerkleCache> zero_b_;
  std::shared_ptr<const gpu::proof::TailAMerkleCache> tail_;
};

}  // namespace zk_pow::ffi::mine_gpu_async2
