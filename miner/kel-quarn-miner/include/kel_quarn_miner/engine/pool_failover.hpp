#pragma once
// Failover pools. The pools are tried in order, the first being the primary.
// The user login leads: after kFailoverAfter failures in a row on its pool
// (failed connects, or sessions that ended in an error before bringing a
// job) it moves both logins to the next pool with one WARN; the developer-fee
// login follows. While on another pool, the user login probes the primary
// every probe interval and moves both logins back once it authorizes.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace kel_quarn_miner::engine {

inline constexpr std::size_t kFailoverAfter = 3;
inline constexpr auto kPrimaryProbeInterval = std::chrono::minutes(10);

// Which pool both logins use; shared by the two pool I/O threads.
class PoolSelector {
 public:
  // One name ("host:port") per pool, primary first.
  explicit PoolSelector(std::vector<std::string> names) : names_(std::move(names)) {}

  std::size_t current() const { return current_.load(); }
  void move_to(std::size_t index) { current_.store(index); }
  std::size_t count() const { return names_.size(); }
  const std::string& name(std::size_t index) const { return names_.at(index); }

 private:
  std::vector<std::string> names_;
  std::atomic<std::size_t> current_{0};
};

// The probe interval: 10 minutes, or KEL_MINER_POOL_PROBE_SECONDS when set to
// a positive whole number (for tests, and for rigs that want to return sooner).
std::chrono::milliseconds primary_probe_interval();

}  // namespace kel_quarn_miner::engine
