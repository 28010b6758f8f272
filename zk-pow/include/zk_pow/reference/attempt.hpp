#pragma once
// One whole attempt on the CPU: commit to A, derive the attempt key, add the
// noise, run the checkpointed product, fingerprint and test every tile.

#include "zk_pow/reference/fingerprint.hpp"
#include "zk_pow/reference/jackpot.hpp"
#include "zk_pow/reference/keys.hpp"
#include "zk_pow/reference/shape.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace zk_pow::reference {

// What stays fixed for every attempt of a job (B is all zero).
struct JobKeys {
  Key job_key{};
  Key b_root{};
  Key b_seed{};
};
JobKeys job_keys(const Key& job_key, const Shape& shape);

struct AttemptOutcome {
  Key a_root{};
  Key attempt_key{};
  std::vector<Fingerprint> fingerprints;  // one per tile
  std::vector<Key> digests;               // one per tile
  std::vector<HitRecord> hits;
};

// a is m x k; bt_noisy = noisy_bt(shape, job.b_seed), passed in because it
// belongs to the job. Precondition: check_shape(shape) holds.
AttemptOutcome run_attempt(const Shape& shape, std::span<const std::int8_t> a, const JobKeys& job,
                           std::span<const std::int8_t> bt_noisy, const Key& target, HitSearch search);

}  // namespace zk_pow::reference
