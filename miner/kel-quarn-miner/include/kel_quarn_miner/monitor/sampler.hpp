#pragma once
// The monitor thread's work: once a second it reads the engine's counters
// (atomic loads, a job slot copy), every 10 s the GPUs' telemetry, and builds
// the snapshot the API serves.

#include "kel_quarn_miner/engine/rig_view.hpp"
#include "kel_quarn_miner/monitor/nvml.hpp"
#include "kel_quarn_miner/monitor/rates.hpp"
#include "kel_quarn_miner/monitor/snapshot.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kel_quarn_miner::monitor {

inline constexpr auto kSampleStep = std::chrono::seconds(1);
inline constexpr auto kTelemetryStep = std::chrono::seconds(10);
inline constexpr auto kHistoryStep = std::chrono::seconds(10);
inline constexpr auto kHistorySpan = std::chrono::hours(1);
inline constexpr auto kWatchdogWindow = std::chrono::minutes(5);

// What does not change while the rig runs.
struct DeviceFixed {
  std::string name;
  std::optional<std::pair<int, int>> compute_capability;
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::string> pci_bus_id;
  KernelPath path;
};

struct RigFixed {
  std::string version;
  std::string backend;
  PoolSnapshot pool;
  std::vector<std::string> login_users;  // in the order of the view's logins
  std::vector<DeviceFixed> devices;      // in the order of the view's devices
  std::chrono::seconds watchdog = std::chrono::duration_cast<std::chrono::seconds>(kWatchdogWindow);
};

// KEL_MINER_TEST_WATCHDOG_SECONDS, a test hook that shortens the window.
std::chrono::seconds watchdog_from_environment();

class Sampler {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // `nvml` may be null: no telemetry.
  Sampler(engine::RigView view, RigFixed fixed, std::shared_ptr<const Nvml> nvml, time_point start);

  // Reads the counters at `now` (telemetry when its step has passed) and
  // returns the new snapshot.
  RigSnapshot tick(time_point now);

 private:
  engine::RigView view_;
  RigFixed fixed_;
  std::shared_ptr<const Nvml> nvml_;
  time_point start_;
  std::vector<CounterHistory> histories_;
  std::vector<Telemetry> telemetry_;
  // When each device was last seen paused at the temperature limit: a pause
  // is idle time, not a stall, so health counts from its end.
  std::vector<std::optional<time_point>> paused_at_;
  std::optional<time_point> telemetry_at_;
};

// The latest snapshot, swapped under a lock held only for the pointer copy.
class SnapshotBoard {
 public:
  void publish(std::shared_ptr<const RigSnapshot> snapshot);
  std::shared_ptr<const RigSnapshot> latest() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const RigSnapshot> latest_;
};

}  // namespace kel_quarn_miner::monitor
