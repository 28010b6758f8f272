/*
 * Reference path of one mining attempt, where each key depends on the one before. The job key and
 * the zero B's root give b_seed, and b_seed with A's root gives the attempt key. That key drives
 * A's noise, the per-tile fingerprints and digests, and the hit search.
 */
#include "zk_pow/reference/attempt.hpp"

#include "zk_pow/reference/noise.hpp"

namespace zk_pow::reference {

JobKeys job_keys(const Key& job_key, const Shape& shape) {
  JobKeys keys;
  keys.job_key = job_key;
  keys.b_root = b_root(job_key, shape.k, shape.n);
  keys.b_seed = b_seed(job_key, keys.b_root);
  return keys;
}

AttemptOutcome run_attempt(const Shape& shape, std::span<const std::int8_t> a, const JobKeys& job,
                           std::span<const std::int8_t> bt_noisy, const Key& target, HitSearch search) {
  AttemptOutcome outcome;
  outcome.a_root = a_root(job.job_key, a);
  outcome.attempt_key = attempt_key(job.b_seed, outcome.a_root);
  outcome.fingerprints = attempt_fingerprints(noisy_a(a, shape, outcome.attempt_key), bt_noisy, shape);
  // One digest per tile, in tile order; find_hits recomputes its own digests from the same
  // fingerprints.
  for (const Fingerprint& f : outcome.fingerprints) outcome.digests.push_back(jackpot_digest(f, outcome.attempt_key));
  outcome.hits = find_hits(shape, outcome.fingerprints, outcome.attempt_key, target, search);
  return outcome;
}

}  // namespace zk_pow::reference
