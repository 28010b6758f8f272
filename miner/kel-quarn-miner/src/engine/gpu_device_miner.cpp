/*
 * Wraps one GPU as a DeviceMiner: the factory builds and initializes a GpuMinerContext from a
 * device plan, and GpuDeviceMiner forwards each call for a lane to an AsyncGpuMiner2 along with
 * that lane's own state. The user and devfee lanes share one context and one miner but keep
 * separate lane states, which are picked by casting the Lane value to an index. Each poll result
 * is turned into the engine's PollOutcome: a proof becomes found with its header and override
 * settings, a stop becomes stopped, and no proof becomes none.
 */
#include "kel_quarn_miner/engine/gpu_device_miner.hpp"

#include <zk_pow/ffi/mine_gpu_async2.hpp>
#include <zk_pow/gpu/context.hpp>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

namespace kel_quarn_miner::engine {
namespace {

namespace async2 = zk_pow::ffi::mine_gpu_async2;

// One GPU: its context, the attempt pipeline over it in tail mode, and the
// user and developer-fee lanes (lane indices 0 and 1).
class GpuDeviceMiner final : public DeviceMiner {
 public:
  // The member order matters here: context_ is built first so that miner_ can take a reference to
  // it, and both lane states are created by the miner once it exists.
  explicit GpuDeviceMiner(std::unique_ptr<zk_pow::gpu::GpuMinerContext> context)
      : context_(std::move(context)),
        miner_(*context_, true),
        lanes_{miner_.new_lane_state(0), miner_.new_lane_state(1)} {}

  quarn::Result<void> setup_job(Lane lane, const zk_pow::api::IncompleteBlockHeader& header,
                                const zk_pow::api::MiningConfiguration& config, bool use_override,
                                std::uint32_t nbits_override) override {
    return miner_.setup_job(state(lane), header, config, use_override, nbits_override);
  }
  quarn::Result<void> activate_lane(Lane lane) override { return miner_.activate_lane(state(lane)); }
  quarn::Result<void> submit_attempt(Lane lane) override { return miner_.submit_attempt(state(lane)); }
  quarn::Result<PollOutcome> poll(Lane lane) override {
    // A failed library poll returns its error early through QUARN_TRY, so only a successful
    // outcome reaches the switch.
    QUARN_TRY(auto outcome, miner_.poll(state(lane)));
    switch (outcome.kind) {
      case async2::PollOutcome::Kind::Proof: {
        auto& pending = *outcome.proof;
        // The proof and header are moved out of the pending result, and the nonzero-or-zero
        // use_override flag becomes a bool.
        return PollOutcome::found(PolledProof{std::move(pending.proof), std::move(pending.header),
                                              pending.use_override() != 0, pending.nbits_override()});
      }
      case async2::PollOutcome::Kind::Stopped:
        return PollOutcome::stopped();
      case async2::PollOutcome::Kind::NoProof:
        break;
    }
    return PollOutcome::none();
  }

 private:
  // Lane values must be 0 or 1, because they index the two-element lanes_ array directly.
  async2::AsyncGpuLaneState2& state(Lane lane) { return lanes_[static_cast<int>(lane)]; }

  // Declared first so that it outlives the miner that borrows it.
  std::unique_ptr<zk_pow::gpu::GpuMinerContext> context_;
  async2::AsyncGpuMiner2 miner_;
  async2::AsyncGpuLaneState2 lanes_[2];
};

}  // namespace

quarn::Result<DeviceMinerFactory> gpu_device_miner_factory(std::shared_ptr<zk_pow::gpu::device::Device> device) {
  // A null device fails here, before any plan is seen, so the returned factory only ever captures
  // a non-null device.
  if (!device) return quarn::Error("no GPU device platform");
  return DeviceMinerFactory([device](const config::DevicePlan& plan) -> quarn::Result<std::unique_ptr<DeviceMiner>> {
    const auto& s = plan.shape;
    // The plan's capability goes with its tiling: the context never asks again.
    const zk_pow::gpu::device::ComputeCapability cc{s.cc_major, s.cc_minor};
    QUARN_TRY(auto context, zk_pow::gpu::GpuMinerContext::create(device, plan.device, s.m, s.n, s.k, s.noise_rank,
                                                                 s.h, s.w, cc));
    QUARN_TRY_VOID(zk_pow::gpu::init_gpu(*context));
    return std::unique_ptr<DeviceMiner>(std::make_unique<GpuDeviceMiner>(std::move(context)));
  });
}

}  // namespace kel_quarn_miner::engine
