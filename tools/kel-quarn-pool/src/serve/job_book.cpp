/*
 * Keeps one current mining job per login and replaces it when its interval runs out or when a
 * retarget has been flagged. current() returns the job, creating it when needed. report_hashrate
 * and share_accepted feed the login's rate estimate and may only set the retarget flag, which the
 * next current() call acts on. One mutex guards the per-login map. JobRecord has its own locks for
 * its accepted-share set and its cached zero root. make_job sizes the share target from a fixed
 * target, a fixed rate or the measured rate, and builds the header.
 */
#include "kel_quarn_pool/serve/job_book.hpp"

#include <kel_quarn_miner/pool/target.hpp>
#include <zk_pow/api/proof_utils.hpp>
#include <zk_pow/reference/keys.hpp>

#include <quarn/log.hpp>

#include <fmt/format.h>

namespace kel_quarn_pool::serve {
namespace {

std::shared_ptr<spdlog::logger> logger() { return quarn::log::get("kel_quarn_pool::serve::job_book"); }

}  // namespace

// Returns true only the first time a share id is added, so a repeat of the same id yields false.
bool JobRecord::add_accepted(const ShareId& share) {
  std::lock_guard lock(mutex_);
  return accepted_.insert(share).second;
}

// Caches a single root and recomputes it only when the key or byte count differs from the cached
// one; the lock is held during the computation, so concurrent callers wait instead of computing it
// twice.
zk_pow::api::Bytes32 JobRecord::zero_root(const zk_pow::api::Bytes32& job_key, std::uint64_t bytes) {
  std::lock_guard lock(zero_root_mutex_);
  if (!zero_root_ || zero_root_->job_key != job_key || zero_root_->bytes != bytes) {
    zero_root_ = ZeroRoot{job_key, bytes, zk_pow::reference::zero_matrix_root(job_key, bytes)};
  }
  return zero_root_->root;
}

JobBook::LoginJobs& JobBook::state_of(const std::string& login) {
  // A new login gets a state seeded with the policy's initial rate; an existing login's state is
  // left as it is.
  return logins_.try_emplace(login, policy_.initial_attempts_per_second).first->second;
}

quarn::Result<std::shared_ptr<JobRecord>> JobBook::current(const std::string& login, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  LoginJobs& state = state_of(login);
  // The job is reused while it exists, no retarget is pending and it is younger than the plan
  // interval.
  if (state.job && !state.retarget && now - state.created < plan_.interval) return state.job;
  // Before replacing a job, its accepted count and lifetime are folded into the rate estimate, but
  // only when rates are measured.
  if (state.job && measured()) {
    const double seconds = std::chrono::duration<double>(now - state.created).count();
    state.rate.job_ended(state.accepted, seconds, state.shares_per_attempt, state.assumed_rate);
  }
  // If making the job fails, the old job and its counters stay untouched.
  QUARN_TRY(Job job, make_job(login, state));
  state.job = std::make_shared<JobRecord>(std::move(job));
  state.created = now;
  state.accepted = 0;
  state.retarget = false;
  // Sequence moves on each job, so height and header differ from the previous job.
  ++state.sequence;
  return state.job;
}

std::shared_ptr<JobRecord> JobBook::find(const std::string& login, const std::string& job_id) const {
  std::lock_guard lock(mutex_);
  const auto it = logins_.find(login);
  // Only the login's current job matches; a superseded job id gets nullptr.
  if (it == logins_.end() || !it->second.job || it->second.job->job().job_id != job_id) return nullptr;
  return it->second.job;
}

void JobBook::report_hashrate(const std::string& login, double hashrate) {
  std::lock_guard lock(mutex_);
  LoginJobs& state = state_of(login);
  // The reported hashrate is turned into attempts per second for the configured shape before it
  // reaches the estimate.
  state.rate.hashrate_reported(target::attempts_per_second(policy_.shape, hashrate));
  check_rate(login, state);
}

void JobBook::share_accepted(const std::string& login, const std::string& job_id, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  LoginJobs& state = state_of(login);
  // Shares for any job other than the current one are not counted.
  if (!state.job || state.job->job().job_id != job_id) return;
  ++state.accepted;
  // Once a retarget is flagged, no further check is made until the job is replaced.
  if (!measured() || state.retarget) return;
  const double seconds = std::chrono::duration<double>(now - state.created).count();
  if (AttemptRate::too_many_shares(state.accepted, seconds, state.shares_per_attempt, state.assumed_rate)) {
    logger()->info("{}: {} shares in {:.1f}s, far more than wanted: retargeting", login, state.accepted, seconds);
    state.retarget = true;
  }
}

void JobBook::check_rate(const std::string& login, LoginJobs& state) {
  if (!measured() || !state.job || state.retarget) return;
  const double rate = state.rate.current();
  // A factor-of-two band: with an assumed 100 attempts/s, a rate above 200 or below 50 flags a
  // retarget.
  if (rate > 2 * state.assumed_rate || 2 * rate < state.assumed_rate) {
    logger()->info("{} mines {:.3g} attempts/s, its job assumed {:.3g}: retargeting", login, rate, state.assumed_rate);
    state.retarget = true;
  }
}

quarn::Result<Job> JobBook::make_job(const std::string& login, LoginJobs& state) {
  Job job;
  // The counter is shared by all logins, so ids stay unique within the book; the tenth job made
  // gets "a".
  job.job_id = fmt::format("{:x}", ++jobs_made_);
  job.height = plan_.start_height + state.sequence;

  // A fixed rate in the policy wins over the measured estimate.
  const double attempts = policy_.attempts_per_second.value_or(state.rate.current());
  const char* rate_source =
      policy_.share_nbits ? "fixed target" : policy_.attempts_per_second ? "fixed" : state.rate.source();
  // A fixed share nbits wins over a target computed from the wanted shares per minute.
  const target::U256 wanted = policy_.share_nbits ? zk_pow::api::proof_utils::nbits_to_difficulty(*policy_.share_nbits)
                                                  : target::share_target(policy_.shape, policy_.shares_per_minute, attempts);
  QUARN_TRY(job.share_nbits, kel_quarn_miner::pool::target_be_to_nbits(zk_pow::api::u256_to_be_bytes(wanted)));
  // Announced as exactly the value its compact form stands for, which is what
  // both the miner and the verifier work with.
  const auto compact = zk_pow::api::proof_utils::nbits_to_difficulty(job.share_nbits);
  job.target_be = zk_pow::api::u256_to_be_bytes(compact);
  QUARN_TRY(job.header, make_header(plan_.seed, login, state.sequence, job.share_nbits));

  // The expectation is computed from the compact target, so it matches what miners actually face.
  const double per_minute = target::expected_shares_per_minute(policy_.shape, compact, attempts);
  state.assumed_rate = attempts;
  // For example, 6 shares/min expected at 100 attempts/s gives 6 / 6000 = 0.001 shares per
  // attempt.
  state.shares_per_attempt = per_minute / (60 * attempts);
  logger()->info("{} new job {} height {} share_nbits=0x{:08x}: {:.2f} shares/min expected at {:.3g} attempts/s ({})",
                 login, job.job_id, job.height, job.share_nbits, per_minute, attempts, rate_source);
  return job;
}

}  // namespace kel_quarn_pool::serve
