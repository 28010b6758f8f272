#pragma once
// The latest distinct job of one pool login, written by that login's pool I/O
// thread and read by every miner thread. Locks are held only to copy or
// replace the value.

#include "kel_quarn_miner/pool/pool.hpp"

#include <optional>
#include <shared_mutex>

namespace kel_quarn_miner::engine {

// Two jobs ask for the same work when header, share target and id agree; the
// height is informational and not compared.
bool same_work(const pool::Job& a, const pool::Job& b);

class JobSlot {
 public:
  std::optional<pool::Job> read() const;
  bool has_job() const;
  // Replaces the slot's job unless it already asks for the same work. Returns
  // whether the slot changed. The slot is never emptied once filled.
  bool publish(const pool::Job& job);

 private:
  mutable std::shared_mutex mutex_;
  std::optional<pool::Job> job_;
};

// The miner's measured hash rate in hashes per second, written by the
// statistics thread, read by the pool I/O threads.
class SharedHashrate {
 public:
  double read() const;
  void write(double hashes_per_second);

 private:
  mutable std::shared_mutex mutex_;
  double value_ = 0.0;
};

}  // namespace kel_quarn_miner::engine
