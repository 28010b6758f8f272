/*
 * Ends the process when a GPU attempt runs far longer than usual. Each device's AttemptWatch
 * records when the current attempt began and keeps the last kWatchdogHistory attempt durations. A
 * detached watchdog thread wakes every kWatchdogStep and snapshots each watch. It exits with
 * kExitGpuFault when a running attempt exceeds the larger of the minimum window and the median
 * duration times kWatchdogMedianFactor. begin and end must pair up per attempt.
 */
#include "kel_quarn_miner/engine/watchdog.hpp"

#include "kel_quarn_miner/engine/process_exit.hpp"
#include "kel_quarn_miner/engine/threads.hpp"

#include <quarn/log.hpp>

#include <algorithm>
#include <cstdlib>

namespace kel_quarn_miner::engine {
namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void AttemptWatch::begin(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  busy_since_ = now;
}

void AttemptWatch::end(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // An end with no attempt in progress records nothing.
  if (!busy_since_) return;
  recent_.push_back(now - *busy_since_);
  if (recent_.size() > kWatchdogHistory) recent_.pop_front();
  busy_since_.reset();
}

AttemptWatch::Snapshot AttemptWatch::snapshot() const {
  std::lock_guard lock(mutex_);
  Snapshot s;
  s.busy_since = busy_since_;
  if (!recent_.empty()) {
    std::vector<Clock::duration> sorted(recent_.begin(), recent_.end());
    // For an even count this takes the upper middle; e.g. four durations give the third smallest.
    const auto mid = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), mid, sorted.end());
    s.median = *mid;
  }
  return s;
}

std::optional<Clock::duration> hang_window(const AttemptWatch::Snapshot& s, Clock::duration min_window) {
  // With no finished attempt there is no median and no window, so a device's first attempt can
  // never count as hung.
  if (!s.median) return std::nullopt;
  return std::max(min_window, *s.median * kWatchdogMedianFactor);
}

std::optional<Hang> find_hang(const AttemptWatch::Snapshot& s, Clock::time_point now, Clock::duration min_window) {
  const auto window = hang_window(s, min_window);
  if (!window || !s.busy_since) return std::nullopt;
  const auto elapsed = now - *s.busy_since;
  // Running exactly as long as the window is not yet a hang.
  if (elapsed <= *window) return std::nullopt;
  return Hang{elapsed, *window, *s.median};
}

void run_watchdog(const std::vector<WatchedDevice>& devices, const std::atomic<bool>& shutdown, Clock& clock,
                  Clock::duration min_window) {
  const auto log = quarn::log::get("kel_quarn_miner::engine");
  while (!shutdown.load()) {
    clock.sleep_for(kWatchdogStep);
    // Winding down has its own deadline (15 s, status 71).
    if (shutdown.load()) return;
    const auto now = clock.now();
    for (const auto& device : devices) {
      if (const auto hang = find_hang(device.watch->snapshot(), now, min_window)) {
        log->error(
            "GPU {} watchdog: attempt still running after {:.1f}s (limit {:.1f}s: {} x median attempt {:.3f}s, at "
            "least {:.0f}s); the GPU is hung, exiting for a clean restart",
            device.ordinal, seconds(hang->elapsed), seconds(hang->window), kWatchdogMedianFactor,
            seconds(hang->median), seconds(min_window));
        flush_and_exit(kExitGpuFault);
      }
    }
  }
}

Clock::duration watchdog_min_window() {
  if (const char* env = std::getenv("KEL_MINER_WATCHDOG_MIN_SECONDS"); env != nullptr) {
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    // Accepts only a whole decimal number from 1 to 86400 seconds; "30s" or "0" fall back to
    // kWatchdogMinWindow.
    if (end != env && *end == '\0' && v > 0 && v <= 86400) return std::chrono::seconds(v);
  }
  return kWatchdogMinWindow;
}

quarn::Result<void> spawn_watchdog(std::vector<WatchedDevice> devices, std::shared_ptr<std::atomic<bool>> shutdown,
                                   Clock& clock) {
  // The environment is read once, before the thread starts.
  const auto min_window = watchdog_min_window();
  return spawn_detached("watchdog", [devices = std::move(devices), shutdown = std::move(shutdown), &clock, min_window] {
    run_watchdog(devices, *shutdown, clock, min_window);
  });
}

}  // namespace kel_quarn_miner::engine
