#pragma once
// One published picture of the rig: everything the API serves, taken by the
// monitor thread and never changed afterwards, so HTTP handlers read it
// without touching any engine thread's state.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kel_quarn_miner::monitor {

// What the management library reports for one GPU; every figure is optional
// (a passively cooled card has no fan, some boards hide their power).
struct Telemetry {
  bool available = false;
  std::optional<double> temperature_c;
  std::optional<double> power_w;
  std::optional<double> power_limit_w;
  std::optional<double> fan_percent;
  std::optional<double> sm_clock_mhz;
  std::optional<double> memory_clock_mhz;
  std::optional<std::uint64_t> memory_used_bytes;
  std::optional<std::uint64_t> memory_total_bytes;
  std::optional<std::string> pci_bus_id;
};

// How the GPU computes its fingerprints: the fused K-checkpoint product (with
// its variant) or the per-checkpoint product and why.
struct KernelPath {
  std::string tile;                   // "16x16", "2x64"
  std::optional<std::string> variant;  // fused: "ampere", "torvex_native", ...
  std::optional<std::string> variant_reason;  // fused: why that variant
  std::optional<std::string> per_checkpoint_reason;
};

struct Rates {
  double r10s = 0.0;
  double r60s = 0.0;
  double r15m = 0.0;
};

struct DeviceSnapshot {
  std::size_t ordinal = 0;
  std::string name;
  std::optional<std::pair<int, int>> compute_capability;
  std::optional<std::uint64_t> memory_bytes;
  KernelPath path;
  std::uint64_t attempts = 0;
  double multiply_accumulates = 0.0;  // attempts × work per attempt
  std::uint64_t shares_found = 0;
  Rates hashrate;
  Telemetry telemetry;
  std::optional<double> macs_per_joule;  // 60 s rate / power draw
  double seconds_since_attempt = 0.0;   // since the last completed attempt (or start)
  bool healthy = true;
  std::vector<double> history;  // hash rate per history step, oldest first, at most one hour
};

struct JobSnapshot {
  std::string id;
  std::optional<std::uint64_t> height;
  std::uint32_t share_nbits = 0;
};

struct LoginSnapshot {
  std::string label;  // "user" or "devfee"
  std::string user;
  bool devfee = false;
  bool connected = false;
  std::optional<double> seconds_connected;
  std::optional<double> last_reply_ms;
  std::uint64_t accepted = 0;
  std::map<std::string, std::uint64_t> rejected;  // by reason code
  std::uint64_t stale = 0;
  std::uint64_t dropped = 0;
  std::optional<JobSnapshot> job;
};

struct PoolSnapshot {
  std::string dialect;
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
};

struct RigSnapshot {
  std::string version;
  std::string backend;
  double uptime_s = 0.0;
  PoolSnapshot pool;
  std::vector<LoginSnapshot> logins;
  Rates hashrate;                // sum over the devices
  double reported_hashrate = 0.0;  // what the statistics thread last published (hs before the login's share)
  std::vector<DeviceSnapshot> devices;
  double watchdog_s = 300.0;
  double history_step_s = 10.0;
  bool healthy = true;
};

}  // namespace kel_quarn_miner::monitor
