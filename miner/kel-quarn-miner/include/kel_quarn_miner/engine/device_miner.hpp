#pragma once
// What a miner thread drives on its GPU: two lanes of work (the user's pool
// and the developer-fee pool) sharing one device, one attempt in flight at a
// time. The GPU attempt pipeline implements it; tests use fakes.

#include "kel_quarn_miner/config/engine_config.hpp"
#include "kel_quarn_miner/pool/pool.hpp"

#include <zk_pow/api/incomplete_block_header.hpp>
#include <zk_pow/api/mining_configuration.hpp>

#include <quarn/error.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kel_quarn_miner::engine {

enum class Lane : std::uint8_t { User = 0, Devfee = 1 };

// "" for the user lane, "devfee" for the developer-fee lane.
const char* lane_label(Lane lane);

// A built proof as the pipeline hands it out: the header it was computed for
// and the difficulty override the lane was set up with.
struct PolledProof {
  pool::PlainProof proof;
  std::vector<std::uint8_t> header;  // 76 bytes, empty when the lane had no job
  bool use_override = false;
  std::uint32_t nbits_override = 0;
};

struct PollOutcome {
  enum class Kind : std::uint8_t { Proof, NoProof, Stopped };
  Kind kind = Kind::NoProof;
  std::optional<PolledProof> proof;  // set for Kind::Proof

  static PollOutcome found(PolledProof p) { return {Kind::Proof, std::move(p)}; }
  static PollOutcome none() { return {Kind::NoProof, std::nullopt}; }
  static PollOutcome stopped() { return {Kind::Stopped, std::nullopt}; }
};

class DeviceMiner {
 public:
  virtual ~DeviceMiner() = default;

  // Prepares `lane` for a new job and makes it the device's current job.
  virtual quarn::Result<void> setup_job(Lane lane, const zk_pow::api::IncompleteBlockHeader& header,
                                        const zk_pow::api::MiningConfiguration& config, bool use_override,
                                        std::uint32_t nbits_override) = 0;
  // Makes the job `lane` was set up for the device's current job again.
  virtual quarn::Result<void> activate_lane(Lane lane) = 0;
  // Enqueues one attempt on `lane`.
  virtual quarn::Result<void> submit_attempt(Lane lane) = 0;
  // Waits for the attempt; a hit is handed out by the poll after the one that saw it.
  virtual quarn::Result<PollOutcome> poll(Lane lane) = 0;
};

// Opens the GPU of `plan` (context, buffers, kernel module) with both lanes
// created; called on that GPU's miner thread.
using DeviceMinerFactory = std::function<quarn::Result<std::unique_ptr<DeviceMiner>>(const config::DevicePlan& plan)>;

}  // namespace kel_quarn_miner::engine
