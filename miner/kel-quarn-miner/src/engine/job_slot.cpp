/*
 * Holds the latest pool job and the shared hashrate behind reader-writer locks, so many threads
 * can read at once while publish and write take exclusive locks. publish keeps the current job
 * when the new one has the same header, share target and id, and returns false so callers can tell
 * a repeat from new work.
 */
#include "kel_quarn_miner/engine/job_slot.hpp"

#include <mutex>

namespace kel_quarn_miner::engine {

bool same_work(const pool::Job& a, const pool::Job& b) {
  return a.header == b.header && a.share_nbits == b.share_nbits && a.job_id == b.job_id;
}

std::optional<pool::Job> JobSlot::read() const {
  std::shared_lock lock(mutex_);
  return job_;
}

bool JobSlot::has_job() const {
  std::shared_lock lock(mutex_);
  return job_.has_value();
}

bool JobSlot::publish(const pool::Job& job) {
  std::unique_lock lock(mutex_);
  if (job_ && same_work(*job_, job)) return false;
  job_ = job;
  return true;
}

double SharedHashrate::read() const {
  std::shared_lock lock(mutex_);
  return value_;
}

void SharedHashrate::write(double hashes_per_second) {
  std::unique_lock lock(mutex_);
  value_ = hashes_per_second;
}

}  // namespace kel_quarn_miner::engine
