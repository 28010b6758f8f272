#include "kel_quarn_miner/engine/pool_io.hpp"

#include "kel_quarn_miner/engine/threads.hpp"

#include <quarn/log.hpp>

#include <fmt/format.h>

#include <cstdlib>

namespace kel_quarn_miner::engine {
namespace {

using namespace std::chrono_literals;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = quarn::log::get("kel_quarn_miner::engine");
  return log;
}

std::string height_text(const std::optional<std::uint64_t>& height) {
  return height ? fmt::format("Some({})", *height) : std::string("None");
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

enum class SubmitStep { Next, Reconnect };

// Submits the oldest pending share, which it removes unless a network error
// leaves it tries to spare.
SubmitStep submit_front(pool::PoolClient& client, const PoolIoInputs& in, PendingQueue& queue,
                        Clock::time_point& last_activity, Clock& clock, const PoolPosition* position) {
  const auto& log = logger();
  PendingShare entry = std::move(queue.front());
  queue.pop_front();

  std::optional<double> hashrate;
  if (in.report_hashrate) hashrate = in.hashrate->read() * in.hashrate_fraction;

  pool::Job job = entry.job;
  if (const auto slot_job = in.slot->read()) {
    if (slot_job->header != entry.job.header) {
      log->warn("{} Discarding share for stale job {} (header changed)", in.label, entry.job.job_id);
      if (in.status) in.status->stale.fetch_add(1);
      return SubmitStep::Next;
    }
    if (in.selector && position != nullptr && position->slot_pool && *position->slot_pool != position->index) {
      // The slot still holds the job of the pool the logins left; this pool
      // never announced it.
      log->warn("{} Discarding share for stale job {} (its pool {} was left)", in.label, entry.job.job_id,
                in.selector->name(*position->slot_pool));
      if (in.status) in.status->stale.fetch_add(1);
      return SubmitStep::Next;
    }
    if (slot_job->job_id != entry.job.job_id) {
      log->debug("{} Re-tagging share: job {} -> {} (same header)", in.label, entry.job.job_id, slot_job->job_id);
    }
    job = *slot_job;
  }

  const auto started = clock.now();
  const auto queued = started - entry.found_at;
  auto outcome = client.submit(pool::Share{job, hashrate, entry.proof});
  if (!outcome) {
    log->error("{} submit error: {}; reconnecting", in.label, outcome.error().message());
    entry.attempts += 1;
    if (entry.attempts < kSubmitTries) {
      queue.push_front(std::move(entry));
    } else {
      log->warn("{} Dropping share for job {} after {} submit network error(s)", in.label, entry.job.job_id,
                kSubmitTries);
      if (in.status) in.status->dropped.fetch_add(1);
    }
    return SubmitStep::Reconnect;
  }

  if (outcome->kind() == pool::SubmitOutcome::Kind::NotSent) {
    // Nothing reached the pool and the connection is fine; this share would
    // fail the same way on every try.
    log->warn("{} Dropping share for job {}: it cannot be encoded: {}", in.label, job.job_id,
              outcome->not_sent_reason());
    if (in.status) in.status->dropped.fetch_add(1);
    return SubmitStep::Next;
  }
  last_activity = clock.now();
  if (in.status) {
    in.status->last_reply_us.store(std::chrono::duration_cast<std::chrono::microseconds>(last_activity - started).count());
    if (!outcome->is_accepted()) in.status->count_reject(outcome->reject_reason().kind());
  }
  if (outcome->is_accepted()) {
    in.accepted->fetch_add(1);
    if (in.log_events) {
      log->info("{} Share accepted (queued {:.2f}s + upload {:.2f}s)", in.label, seconds(queued),
                seconds(last_activity - started));
    }
    return SubmitStep::Next;
  }
  if (in.log_events) {
    const auto& reason = outcome->reject_reason();
    const auto kind = reason.kind();
    if (kind == pool::RejectReason::Kind::StaleJob || kind == pool::RejectReason::Kind::Duplicate) {
      log->debug("{} Share rejected (benign): {} (job {})", in.label, reason, job.job_id);
    } else {
      log->warn("{} Share rejected: {} (job {})", in.label, reason, job.job_id);
    }
  }
  return SubmitStep::Next;
}

const pool::PoolClientFactory& factory_for(const PoolIoInputs& in, std::size_t index) {
  return index == 0 || index > in.failover.size() ? in.factory : in.failover[index - 1];
}

// Moves this login to `index`: the shares still queued belong to the pool it
// leaves, which is no longer connected, so they are dropped as stale.
void move_to_pool(const PoolIoInputs& in, PendingQueue& queue, PoolPosition& position, std::size_t index,
                  Clock& clock) {
  if (!queue.empty()) {
    logger()->warn("{} Discarding {} queued share(s) for stale jobs (their pool {} was left)", in.label, queue.size(),
                   in.selector->name(position.index));
    if (in.status) in.status->stale.fetch_add(queue.size());
  }
  queue.clear();
  position.index = index;
  position.failures = 0;
  position.last_probe = clock.now();
}

// While on another pool, the leading login asks the primary every probe
// interval whether it authorizes again.
bool primary_is_back(const PoolIoInputs& in, PoolPosition& position, Clock& clock) {
  if (!in.selector || !in.leads_failover || position.index == 0) return false;
  if (clock.now() - position.last_probe < in.probe_interval) return false;
  position.last_probe = clock.now();
  auto probe = in.factory();
  if (auto connected = probe->connect_and_authorize(); !connected) {
    logger()->debug("{} primary pool {} still unavailable: {}", in.label, in.selector->name(0),
                    connected.error().message());
    return false;
  }
  logger()->warn("{} primary pool {} authorizes again; returning to it from {}", in.label, in.selector->name(0),
                 in.selector->name(position.index));
  in.selector->move_to(0);
  return true;
}

}  // namespace

void drain_proof_rx(const std::string& label, const ProofReceiver& proofs, PendingQueue& queue,
                    LoginStatus* status) {
  while (auto message = proofs.try_receive()) {
    if (queue.size() >= kPendingQueueLimit) {
      logger()->warn("{} Dropping pending share for job {}: queue full ({})", label, queue.front().job.job_id,
                     kPendingQueueLimit);
      queue.pop_front();
      if (status) status->dropped.fetch_add(1);
    }
    queue.push_back(PendingShare{std::move(message->job), std::move(message->proof), message->found_at, 0});
  }
}

bool run_pool_session(pool::PoolClient& client, const PoolIoInputs& in, PendingQueue& queue, Clock& clock,
                      std::chrono::milliseconds event_timeout, PoolPosition* position) {
  const auto& log = logger();
  const auto interval = client.keepalive_interval();
  auto last_activity = clock.now();
  const std::atomic<bool>& shutdown = *in.shutdown;
  if (shutdown.load()) return false;

  while (!shutdown.load()) {
    drain_proof_rx(in.label, *in.proofs, queue, in.status.get());

    auto event = client.next_event(event_timeout);
    if (!event) {
      log->error("{} pool read error: {}; reconnecting", in.label, event.error().message());
      return true;
    }
    if (const auto& job = *event) {
      last_activity = clock.now();
      if (position != nullptr) {
        position->slot_pool = position->index;
        position->productive = true;
        position->failures = 0;
      }
      if (in.slot->publish(*job) && in.log_events) {
        log->info("{} New job: id={} height={} share_nbits=0x{:08x}", in.label, job->job_id, height_text(job->height),
                  job->share_nbits);
      }
    }

    drain_proof_rx(in.label, *in.proofs, queue, in.status.get());

    if (queue.empty() && interval && clock.now() - last_activity >= *interval) {
      if (auto alive = client.keepalive(); !alive) {
        log->error("{} pool keepalive error: {}; reconnecting", in.label, alive.error().message());
        return true;
      }
      last_activity = clock.now();
    }

    for (;;) {
      drain_proof_rx(in.label, *in.proofs, queue, in.status.get());
      if (queue.empty()) break;
      if (submit_front(client, in, queue, last_activity, clock, position) == SubmitStep::Reconnect) return true;
    }

    // Everything queued for this pool has been submitted: the logins may move.
    if (in.selector && position != nullptr) {
      if (in.selector->current() != position->index) return true;
      if (primary_is_back(in, *position, clock)) return true;
    }
  }
  return false;
}

void run_pool_io(const PoolIoInputs& in, Clock& clock) {
  const auto& log = logger();
  PendingQueue queue;
  PoolPosition position;
  position.last_probe = clock.now();
  const std::atomic<bool>& shutdown = *in.shutdown;
  // Every attempt after the first follows a failure (a refused connection, or
  // a session that ended in an error), and waits until the reconnect delay
  // has passed since the attempt before it. A pool that accepts and at once
  // drops the connection (or answers garbage) then sees one attempt per delay
  // from this login, not a tight loop; a session that lasted longer than the
  // delay reconnects at once.
  std::optional<Clock::time_point> last_attempt_at;
  while (!shutdown.load()) {
    if (in.selector) {
      std::size_t target = in.selector->current();
      if (in.leads_failover && position.failures >= kFailoverAfter && target == position.index) {
        target = (position.index + 1) % in.selector->count();
        log->warn("{} pool {} failed {} times in a row; both logins move to pool {}", in.label,
                  in.selector->name(position.index), position.failures, in.selector->name(target));
        in.selector->move_to(target);
      }
      if (target != position.index) {
        move_to_pool(in, queue, position, target, clock);
        last_attempt_at.reset();  // another pool: no reason to wait
      }
    }
    if (last_attempt_at) {
      const auto since = clock.now() - *last_attempt_at;
      if (since < kReconnectDelay && sleep_unless(clock, kReconnectDelay - since, 100ms, shutdown)) return;
    }
    drain_proof_rx(in.label, *in.proofs, queue, in.status.get());
    last_attempt_at = clock.now();
    std::unique_ptr<pool::PoolClient> client = factory_for(in, position.index)();
    if (auto connected = client->connect_and_authorize(); !connected) {
      log->error("{} pool connect/authorize failed: {}; retrying in 5s", in.label, connected.error().message());
      // The delay counts from the failure here: connecting may itself have
      // taken seconds.
      last_attempt_at = clock.now();
      ++position.failures;
      continue;
    }
    log->debug("pool-io-{}: authorized; single connection for jobs + submits", in.label);
    position.productive = false;
    if (in.status) {
      in.status->connected_at_ns.store(
          std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count());
      in.status->connected.store(true);
    }
    const bool again = run_pool_session(*client, in, queue, clock, kEventTimeout, &position);
    if (in.status) in.status->connected.store(false);
    if (!again) return;
    // A session that ended in an error is a failure, even after jobs (which
    // reset the count): a pool that went away fails its next connects too.
    const bool moving = in.selector && in.selector->current() != position.index;
    if (!moving) ++position.failures;
  }
}

quarn::Result<void> spawn_pool_io(PoolIoInputs in, Clock& clock) {
  std::string name = "pool-io-" + in.label;
  return spawn_detached(std::move(name), [in = std::move(in), &clock] { run_pool_io(in, clock); });
}

}  // namespace kel_quarn_miner::engine

namespace kel_quarn_miner::engine {

std::chrono::milliseconds primary_probe_interval() {
  if (const char* env = std::getenv("KEL_MINER_POOL_PROBE_SECONDS"); env != nullptr) {
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && v > 0 && v <= 86400) return std::chrono::seconds(v);
  }
  return kPrimaryProbeInterval;
}

}  // namespace kel_quarn_miner::engine
