#pragma once
// The jobs the pool hands out: one current job per login, replaced by a new
// one when it is older than the job interval. A job that has been replaced is
// superseded; shares for it are refused as stale.

#include "kel_quarn_pool/serve/attempt_rate.hpp"
#include "kel_quarn_pool/serve/job_header.hpp"
#include "kel_quarn_pool/target/share_target.hpp"

#include <zk_pow/api/u256.hpp>

#include <quarn/error.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace kel_quarn_pool::serve {

using Clock = std::chrono::steady_clock;

struct Job {
  std::string job_id;
  HeaderBytes header{};
  zk_pow::api::Bytes32 target_be{};  // the share target as announced
  std::uint32_t share_nbits = 0;     // its compact form, which miner and verifier both use
  std::uint64_t height = 0;
};

// What makes two shares the same share: the attempt, and where its tile
// lies in the product. Both are fixed by what the miner committed to (the
// attempt key by the job, A and B; the first row and column by the tile's
// rows of A and of B^T), never by a size the proof merely states: a tile
// number would change with the n a replay claims.
struct ShareId {
  zk_pow::api::Bytes32 attempt_key{};
  std::uint64_t first_row = 0;
  std::uint64_t first_col = 0;
  friend auto operator<=>(const ShareId&, const ShareId&) = default;
};

// A job and the shares accepted for it.
class JobRecord {
 public:
  explicit JobRecord(Job job) : job_(std::move(job)) {}
  const Job& job() const { return job_; }
  // False when the share was accepted before.
  bool add_accepted(const ShareId& share);
  // The root of `bytes` zero bytes under the job key, computed once per job
  // (a second caller waits for the first rather than hashing again).
  zk_pow::api::Bytes32 zero_root(const zk_pow::api::Bytes32& job_key, std::uint64_t bytes);

 private:
  struct ZeroRoot {
    zk_pow::api::Bytes32 job_key{};
    std::uint64_t bytes = 0;
    zk_pow::api::Bytes32 root{};
  };
  const Job job_;
  std::mutex mutex_;
  std::set<ShareId> accepted_;
  std::mutex zero_root_mutex_;
  std::optional<ZeroRoot> zero_root_;
};

// How the share target of a new job is chosen (see share_target.hpp).
struct TargetPolicy {
  target::MinerShape shape;
  double shares_per_minute = 6.0;
  // Fixed attempt rate; absent: measured per login (see attempt_rate.hpp),
  // assuming `initial_attempts_per_second` until a measurement exists.
  std::optional<double> attempts_per_second;
  double initial_attempts_per_second = 1.0;
  std::optional<std::uint32_t> share_nbits;  // a fixed target instead of all of the above
};

struct JobPlan {
  std::chrono::milliseconds interval{30'000};
  std::optional<std::string> seed;  // deterministic headers
  std::uint64_t start_height = 1;
};

class JobBook {
 public:
  JobBook(JobPlan plan, TargetPolicy policy) : plan_(std::move(plan)), policy_(std::move(policy)) {}

  // The login's current job, made new when it has none or its job has had its time.
  quarn::Result<std::shared_ptr<JobRecord>> current(const std::string& login, Clock::time_point now);
  // The login's current job when its id is job_id; null when unknown or superseded.
  std::shared_ptr<JobRecord> find(const std::string& login, const std::string& job_id) const;
  // The measurements behind a measured target. When the rate they give is
  // off by more than a factor of two from the one the current job was made
  // for, or the job's shares come far faster than wanted, the job is
  // replaced at the next look instead of at the end of its interval.
  void report_hashrate(const std::string& login, double hashrate);
  void share_accepted(const std::string& login, const std::string& job_id, Clock::time_point now);

 private:
  struct LoginJobs {
    explicit LoginJobs(double initial_rate) : rate(initial_rate) {}
    std::shared_ptr<JobRecord> job;
    Clock::time_point created{};
    std::uint64_t sequence = 0;  // jobs made for this login so far
    AttemptRate rate;
    double assumed_rate = 0;          // attempts per second the current job's target was made for
    double shares_per_attempt = 0;    // what that target gives
    std::uint64_t accepted = 0;       // shares accepted for the current job
    bool retarget = false;            // replace the current job at the next look
  };
  bool measured() const { return !policy_.share_nbits && !policy_.attempts_per_second; }
  LoginJobs& state_of(const std::string& login);
  void check_rate(const std::string& login, LoginJobs& state);
  // Makes the login's next job and notes what its target assumes.
  quarn::Result<Job> make_job(const std::string& login, LoginJobs& state);

  const JobPlan plan_;
  const TargetPolicy policy_;
  mutable std::mutex mutex_;
  std::map<std::string, LoginJobs> logins_;
  std::uint64_t jobs_made_ = 0;
};

}  // namespace kel_quarn_pool::serve
