#pragma once
// The body of one "mine-gpu" thread: it follows the job slots, picks the lane
// to mine for every attempt (developer-fee lane inside the GPU's window when
// that login has a job, user lane otherwise), drives one attempt at a time
// and sends every proof, tagged with its job, to the pool I/O thread of the
// lane. It never waits on the pool.

#include "kel_quarn_miner/config/matmul_shape.hpp"
#include "kel_quarn_miner/engine/clock.hpp"
#include "kel_quarn_miner/engine/device_miner.hpp"
#include "kel_quarn_miner/engine/job_slot.hpp"
#include "kel_quarn_miner/engine/proof_channel.hpp"
#include "kel_quarn_miner/engine/thermal.hpp"
#include "kel_quarn_miner/engine/watchdog.hpp"

#include <zk_pow/api/mining_configuration.hpp>

#include <quarn/error.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace kel_quarn_miner::engine {

struct DeviceLoopInputs {
  std::size_t ordinal = 0;
  std::size_t position = 0;    // in the plan list, for the developer-fee phase
  std::size_t plan_count = 1;
  config::MatmulShape shape;
  zk_pow::api::MiningConfiguration mining_config;
  std::shared_ptr<std::atomic<bool>> shutdown;
  std::shared_ptr<JobSlot> user_slot;
  std::shared_ptr<JobSlot> devfee_slot;
  ProofSender user_proofs;
  ProofSender devfee_proofs;
  std::shared_ptr<std::atomic<std::uint64_t>> attempts;
  bool log_devfee = false;
  bool log_shares = false;
  std::shared_ptr<AttemptWatch> watch;  // told when each attempt begins and ends; none: unwatched
  std::shared_ptr<std::atomic<std::uint64_t>> found;  // optional: proofs sent, for the monitoring API
  // Test hook: once the attempt counter reaches this, the next attempt never
  // finishes (as on a hung GPU: the watchdog sees it running) and the loop
  // only waits for the shutdown flag.
  std::optional<std::uint64_t> stall_after_attempts;
  // The temperature limit (°C) and this device's latest reading: at or above
  // the limit the loop waits between attempts until the card has cooled.
  std::optional<int> temp_limit;
  std::shared_ptr<const Temperature> temperature;
  std::shared_ptr<std::atomic<bool>> paused;  // optional: set while cooling down, for the monitoring API
};

// KEL_MINER_TEST_STALL_AFTER_ATTEMPTS (a decimal attempt count), the stall test hook.
std::optional<std::uint64_t> stall_hook_from_environment();

// Mines until the shutdown flag is seen (success) or the GPU layer or a job's
// header fails (that error).
quarn::Result<void> run_device_miner(const DeviceLoopInputs& in, const DeviceMinerFactory& open_device, Clock& clock);

// The thread body around run_device_miner: any failure, returned or thrown,
// ends the whole process with status 70; only a device fault (or an exception)
// goes through die_on_gpu_fault and its advice about Xid errors and resets.
void device_miner_thread(const DeviceLoopInputs& in, const DeviceMinerFactory& open_device, Clock& clock);

// Logs the unrecoverable-fault line and ends the process with status 70 so
// that a supervisor restarts it.
[[noreturn]] void die_on_gpu_fault(std::size_t ordinal);

}  // namespace kel_quarn_miner::engine
