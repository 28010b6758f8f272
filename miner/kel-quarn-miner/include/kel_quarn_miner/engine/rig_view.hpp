#pragma once
// What the engine lets an observer (the monitoring API) see of a running rig:
// the same counters and slots its own threads share, plus a few figures the
// pool I/O threads keep only for observers. Observers only read; every value
// here is an atomic or is copied under its own short lock.

#include "kel_quarn_miner/config/device_plan.hpp"
#include "kel_quarn_miner/engine/job_slot.hpp"
#include "kel_quarn_miner/pool/pool.hpp"

#include <quarn/error.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kel_quarn_miner::engine {

// One pool login's connection and share outcomes beyond the accepted count.
struct LoginStatus {
  static constexpr std::size_t kReasonKinds = 5;  // RejectReason::Kind values

  std::atomic<bool> connected{false};
  // steady_clock ticks (ns since its epoch) of the last successful authorize; 0 before.
  std::atomic<std::int64_t> connected_at_ns{0};
  // Round trip of the last submission that got a reply; negative before the first.
  std::atomic<std::int64_t> last_reply_us{-1};
  std::array<std::atomic<std::uint64_t>, kReasonKinds> rejected{};  // by RejectReason::Kind
  std::atomic<std::uint64_t> stale{0};    // discarded by the miner: the pool moved to another header
  std::atomic<std::uint64_t> dropped{0};  // out of tries, or pushed out of the full queue

  void count_reject(pool::RejectReason::Kind kind) {
    const auto i = static_cast<std::size_t>(kind);
    if (i < kReasonKinds) rejected[i].fetch_add(1, std::memory_order_relaxed);
  }
};

struct LoginView {
  std::string label;  // "" for the user's login, "devfee"
  std::string user;   // the login as the pool knows it (wallet, worker)
  double hashrate_fraction = 1.0;
  std::shared_ptr<JobSlot> slot;
  std::shared_ptr<std::atomic<std::uint64_t>> accepted;
  std::shared_ptr<LoginStatus> status;
};

struct DeviceView {
  config::DevicePlan plan;
  double work_per_attempt = 0.0;  // multiply-accumulates of one attempt
  std::shared_ptr<std::atomic<std::uint64_t>> attempts;
  std::shared_ptr<std::atomic<std::uint64_t>> found;  // proofs sent to a pool I/O thread
  std::shared_ptr<std::atomic<bool>> paused;  // cooling down at the temperature limit: idle, not hung
};

// Handed to the observer once every engine thread runs.
struct RigView {
  std::vector<DeviceView> devices;
  std::vector<LoginView> logins;  // user first, then devfee
  std::shared_ptr<SharedHashrate> hashrate;
  std::shared_ptr<std::atomic<bool>> shutdown;
};

// Called on the main thread after the statistics thread started; an error
// ends engine::run with it.
using RigObserver = std::function<quarn::Result<void>(const RigView&)>;

}  // namespace kel_quarn_miner::engine
