#pragma once
// engine::run: starts the pool I/O threads, one miner thread per GPU and the
// statistics thread, arms the signal watcher, waits until mining should stop
// and winds the miner threads down within 15 s.

#include "kel_quarn_miner/config/engine_config.hpp"
#include "kel_quarn_miner/engine/clock.hpp"
#include "kel_quarn_miner/engine/device_miner.hpp"
#include "kel_quarn_miner/engine/pool_failover.hpp"
#include "kel_quarn_miner/engine/rig_view.hpp"
#include "kel_quarn_miner/engine/thermal.hpp"
#include "kel_quarn_miner/engine/threads.hpp"
#include "kel_quarn_miner/pool/pool.hpp"

#include <quarn/error.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kel_quarn_miner::engine {

inline constexpr auto kShutdownGrace = std::chrono::seconds(15);
inline constexpr auto kMainPollStep = std::chrono::milliseconds(200);

// What the engine runs on besides its configuration: the opener of each
// GPU's attempt pipeline and the clock its timers use.
struct EngineDeps {
  DeviceMinerFactory open_device;
  Clock* clock = &system_clock();
  // Failover pools after the primary, for the user and the developer-fee
  // login (the same pools, in the same order), and every pool's name,
  // primary first. Empty: one pool.
  std::vector<pool::PoolClientFactory> user_failover;
  std::vector<pool::PoolClientFactory> devfee_failover;
  std::vector<std::string> pool_names;
  std::chrono::milliseconds probe_interval = kPrimaryProbeInterval;
  RigObserver observe;  // optional: shown the running rig (the monitoring API)
  // The temperature limit (°C) and where the readings come from; without a
  // reader the limit is not enforced (start-up says so).
  std::optional<int> temp_limit;
  TemperatureReader read_temperature;
};

// Whether the fused K-checkpoint product can run for this shape.
bool kcheckpoint_qualifies(const config::MatmulShape& shape);

// Multiply-accumulates of one attempt: (k − k mod noise_rank)·m·n.
double work_per_attempt(const config::MatmulShape& shape);

// Returns once every miner thread has finished (then also sets the flag), or
// when the flag is set.
void wait_for_shutdown(const std::vector<WorkerThread>& miners, std::atomic<bool>& shutdown, Clock& clock);

quarn::Result<void> run(const config::EngineConfig& config, pool::PoolClientFactory user_factory,
                        pool::PoolClientFactory devfee_factory, std::shared_ptr<std::atomic<bool>> shutdown,
                        const EngineDeps& deps);

}  // namespace kel_quarn_miner::engine
