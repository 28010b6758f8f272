#pragma once
// One "pool-io-<label>" thread per pool login. It keeps that login's client
// connected, publishes each new job into the login's slot, and submits the
// proofs that arrive on the login's channel: oldest first, at most 1024
// waiting, never for a header the pool has moved away from, at most three
// tries each across reconnections.

#include "kel_quarn_miner/engine/clock.hpp"
#include "kel_quarn_miner/engine/job_slot.hpp"
#include "kel_quarn_miner/engine/pool_failover.hpp"
#include "kel_quarn_miner/engine/proof_channel.hpp"
#include "kel_quarn_miner/engine/rig_view.hpp"
#include "kel_quarn_miner/pool/pool.hpp"

#include <quarn/error.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kel_quarn_miner::engine {

inline constexpr std::size_t kPendingQueueLimit = 1024;
inline constexpr std::uint8_t kSubmitTries = 3;
inline constexpr auto kEventTimeout = std::chrono::milliseconds(200);
inline constexpr auto kReconnectDelay = std::chrono::seconds(5);

struct PendingShare {
  pool::Job job;
  pool::PlainProof proof;
  Clock::time_point found_at;
  std::uint8_t attempts = 0;  // submissions that failed with a network error
};

using PendingQueue = std::deque<PendingShare>;

struct PoolIoInputs {
  double hashrate_fraction = 1.0;
  std::string label;  // "" for the user's login
  pool::PoolClientFactory factory;
  std::shared_ptr<JobSlot> slot;
  std::shared_ptr<ProofReceiver> proofs;
  std::shared_ptr<std::atomic<std::uint64_t>> accepted;
  std::shared_ptr<SharedHashrate> hashrate;
  bool log_events = true;
  bool log_shares = false;
  bool report_hashrate = true;
  std::shared_ptr<std::atomic<bool>> shutdown;
  // Failover: the pools after the primary (whose client `factory` makes),
  // the choice shared with the other login, and whether this login leads.
  std::vector<pool::PoolClientFactory> failover;
  std::shared_ptr<PoolSelector> selector;  // none: one pool
  bool leads_failover = false;
  std::chrono::milliseconds probe_interval = kPrimaryProbeInterval;
  std::shared_ptr<LoginStatus> status;  // optional: figures kept for the monitoring API
};

// Where one pool I/O thread stands among the failover pools.
struct PoolPosition {
  std::size_t index = 0;                  // the pool it connects to
  std::size_t failures = 0;               // in a row, on that pool
  std::optional<std::size_t> slot_pool;   // the pool whose job the slot holds
  Clock::time_point last_probe{};         // of the primary
  bool productive = false;                // the current session brought a job
};

// Moves every waiting proof into the queue, dropping the oldest beyond the limit.
void drain_proof_rx(const std::string& label, const ProofReceiver& proofs, PendingQueue& queue,
                    LoginStatus* status = nullptr);

// Runs one authorized connection. Returns true when the caller should
// reconnect, false when the shutdown flag was seen.
// With failover pools it also returns true (after submitting what is
// queued) when the logins move to another pool.
bool run_pool_session(pool::PoolClient& client, const PoolIoInputs& in, PendingQueue& queue, Clock& clock,
                      std::chrono::milliseconds event_timeout = kEventTimeout, PoolPosition* position = nullptr);

// The thread body: connect, run sessions, reconnect, until shutdown.
void run_pool_io(const PoolIoInputs& in, Clock& clock);

// Starts the detached "pool-io-<label>" thread.
quarn::Result<void> spawn_pool_io(PoolIoInputs in, Clock& clock);

}  // namespace kel_quarn_miner::engine
