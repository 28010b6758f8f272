/*
 * Builds periodic RigSnapshots from the engine's live counters and publishes them for the API. The
 * Sampler keeps one CounterHistory per device and refreshes telemetry only every kTelemetryStep.
 * It records each device's attempt count per tick and derives rates, efficiency and watchdog
 * health from those histories. It also reads each login's status counters and current job.
 * Per-device vectors are indexed in parallel with view_.devices, and the constructor sizes them to
 * match. SnapshotBoard hands the latest snapshot from the sampling thread to readers under a
 * mutex.
 */
#include "kel_quarn_miner/monitor/sampler.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace kel_quarn_miner::monitor {
namespace {

using std::chrono::seconds;

// Maps a reject-reason index to a label; an index outside the enum's cases also yields "other".
const char* reason_name(std::size_t kind) {
  using K = pool::RejectReason::Kind;
  switch (static_cast<K>(kind)) {
    case K::StaleJob:
      return "stale_job";
    case K::Duplicate:
      return "duplicate";
    case K::LowDifficulty:
      return "low_difficulty";
    case K::Unauthorized:
      return "unauthorized";
    case K::Other:
      return "other";
  }
  return "other";
}

double seconds_between(Sampler::time_point from, Sampler::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// Takes a whole number of seconds from the environment. An unset or empty variable, trailing
// characters, a parse failure or zero all fall back to kWatchdogWindow. For example, "30" gives 30
// s, while "30s" falls back.
std::chrono::seconds watchdog_from_environment() {
  const char* raw = std::getenv("KEL_MINER_TEST_WATCHDOG_SECONDS");
  if (raw == nullptr || *raw == '\0') return std::chrono::duration_cast<seconds>(kWatchdogWindow);
  unsigned value = 0;
  const char* end = raw + std::strlen(raw);
  const auto [ptr, ec] = std::from_chars(raw, end, value);
  if (ec != std::errc() || ptr != end || value == 0) return std::chrono::duration_cast<seconds>(kWatchdogWindow);
  return seconds(value);
}

// One history per device keeps 15 minutes of readings for the longest rate window. Resizing
// fixed_.devices and login_users to the view's counts keeps the index lookups in tick in range
// even if the fixed data came short.
Sampler::Sampler(engine::RigView view, RigFixed fixed, std::shared_ptr<const Nvml> nvml, time_point start)
    : view_(std::move(view)), fixed_(std::move(fixed)), nvml_(std::move(nvml)), start_(start) {
  for (std::size_t i = 0; i < view_.devices.size(); ++i) {
    histories_.emplace_back(std::chrono::duration_cast<seconds>(std::chrono::minutes(15)), kHistoryStep,
                            std::chrono::duration_cast<seconds>(kHistorySpan));
  }
  telemetry_.resize(view_.devices.size());
  paused_at_.resize(view_.devices.size());
  fixed_.devices.resize(view_.devices.size());
  fixed_.login_users.resize(view_.logins.size());
}

RigSnapshot Sampler::tick(time_point now) {
  // The first tick always samples because telemetry_at_ is empty; between refreshes each snapshot
  // reuses the cached telemetry.
  if (nvml_ && (!telemetry_at_ || now - *telemetry_at_ >= kTelemetryStep)) {
    telemetry_at_ = now;
    for (std::size_t i = 0; i < view_.devices.size(); ++i) {
      telemetry_[i] = nvml_->sample(fixed_.devices[i].pci_bus_id, static_cast<unsigned>(view_.devices[i].plan.device));
    }
  }

  RigSnapshot rig;
  rig.version = fixed_.version;
  rig.backend = fixed_.backend;
  rig.uptime_s = seconds_between(start_, now);
  rig.pool = fixed_.pool;
  rig.watchdog_s = static_cast<double>(fixed_.watchdog.count());
  rig.history_step_s = static_cast<double>(kHistoryStep.count());
  if (view_.hashrate) rig.reported_hashrate = view_.hashrate->read();

  for (std::size_t i = 0; i < view_.devices.size(); ++i) {
    const engine::DeviceView& v = view_.devices[i];
    const DeviceFixed& f = fixed_.devices[i];
    // A device without an attempts counter is recorded as 0 and so never shows progress.
    const std::uint64_t attempts = v.attempts ? v.attempts->load() : 0;
    CounterHistory& h = histories_[i];
    h.record(now, attempts);

    DeviceSnapshot d;
    d.ordinal = v.plan.device;
    d.name = f.name;
    d.compute_capability = f.compute_capability;
    d.memory_bytes = f.memory_bytes;
    d.path = f.path;
    d.attempts = attempts;
    // Work is attempts times work_per_attempt, e.g. 1000 attempts × 2e6 = 2e9
    // multiply-accumulates.
    d.multiply_accumulates = static_cast<double>(attempts) * v.work_per_attempt;
    d.shares_found = v.found ? v.found->load() : 0;
    d.hashrate = Rates{h.rate(seconds(10)) * v.work_per_attempt, h.rate(seconds(60)) * v.work_per_attempt,
                       h.rate(seconds(900)) * v.work_per_attempt};
    d.telemetry = telemetry_[i];
    // Efficiency is only reported with a positive power reading, which avoids a division by zero.
    if (d.telemetry.power_w && *d.telemetry.power_w > 0.0) d.macs_per_joule = d.hashrate.r60s / *d.telemetry.power_w;
    d.seconds_since_attempt = seconds_between(h.last_progress(), now);
    // paused_at_ remembers the latest tick that saw the device paused, so the watchdog counts from
    // the later of last progress and last pause. With a 60 s watchdog, progress at t=0 and a pause
    // seen at t=100, the device is still healthy at t=130.
    if (v.paused && v.paused->load()) paused_at_[i] = now;
    const time_point active_since = paused_at_[i] ? std::max(h.last_progress(), *paused_at_[i]) : h.last_progress();
    d.healthy = now - active_since < fixed_.watchdog;
    for (const double per_second : h.chart()) d.history.push_back(per_second * v.work_per_attempt);

    rig.hashrate.r10s += d.hashrate.r10s;
    rig.hashrate.r60s += d.hashrate.r60s;
    rig.hashrate.r15m += d.hashrate.r15m;
    // Once any device is unhealthy, the rig is reported unhealthy for that tick.
    rig.healthy = rig.healthy && d.healthy;
    rig.devices.push_back(std::move(d));
  }

  for (std::size_t i = 0; i < view_.logins.size(); ++i) {
    const engine::LoginView& v = view_.logins[i];
    LoginSnapshot l;
    // A login with an empty label is shown as "user"; any labelled login is flagged as devfee.
    l.label = v.label.empty() ? "user" : v.label;
    l.user = fixed_.login_users[i];
    l.devfee = !v.label.empty();
    l.accepted = v.accepted ? v.accepted->load() : 0;
    if (v.status) {
      const engine::LoginStatus& s = *v.status;
      l.connected = s.connected.load();
      const std::int64_t at = s.connected_at_ns.load();
      // A stored 0 means no connection time, and the nanoseconds are read as steady_clock time
      // since its epoch.
      if (l.connected && at != 0) {
        const time_point connected_at{std::chrono::duration_cast<time_point::duration>(std::chrono::nanoseconds(at))};
        l.seconds_connected = seconds_between(connected_at, now);
      }
      // A negative value means no reply has been timed yet; microseconds become milliseconds, e.g.
      // 2500 → 2.5.
      if (const std::int64_t us = s.last_reply_us.load(); us >= 0) l.last_reply_ms = static_cast<double>(us) / 1000.0;
      for (std::size_t k = 0; k < engine::LoginStatus::kReasonKinds; ++k) {
        // Only reasons with a nonzero count are added, so the map holds just the reasons that
        // occurred.
        if (const auto n = s.rejected[k].load()) l.rejected[reason_name(k)] = n;
      }
      l.stale = s.stale.load();
      l.dropped = s.dropped.load();
    }
    if (v.slot) {
      if (const auto job = v.slot->read()) l.job = JobSnapshot{job->job_id, job->height, job->share_nbits};
    }
    rig.logins.push_back(std::move(l));
  }
  return rig;
}

// Snapshots are immutable and shared, so a reader keeps the one it got while a newer one replaces
// it here.
void SnapshotBoard::publish(std::shared_ptr<const RigSnapshot> snapshot) {
  std::lock_guard lock(mutex_);
  latest_ = std::move(snapshot);
}

std::shared_ptr<const RigSnapshot> SnapshotBoard::latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

}  // namespace kel_quarn_miner::monitor
