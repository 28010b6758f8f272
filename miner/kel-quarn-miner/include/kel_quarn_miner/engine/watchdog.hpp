#pragma once
// The GPU watchdog. A device whose attempt (with the job set-up before it)
// has been running for longer than max(60 s, 20 × its median attempt time)
// is hung: the watchdog logs it and ends the process with status 70, the
// same restart path as a GPU fault. A hung device cannot be recovered from
// inside the process: the stuck call holds the device context, its buffers
// and its thread, none of which can be released from outside; a second
// context on the same card would leak the first and most likely hang too.
//
// The window is armed after the device's first completed attempt (before
// that there is no median, and a first attempt on the emulated device at a
// large shape takes far longer than 60 s).

#include "kel_quarn_miner/engine/clock.hpp"

#include <quarn/error.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kel_quarn_miner::engine {

inline constexpr auto kWatchdogMinWindow = std::chrono::seconds(60);
inline constexpr int kWatchdogMedianFactor = 20;
inline constexpr auto kWatchdogStep = std::chrono::milliseconds(500);
// The median is taken over this many most recent attempts.
inline constexpr std::size_t kWatchdogHistory = 63;

// One device's attempts as the watchdog sees them: when the current one
// began, and how long the recent ones took. Written by the device's miner
// thread, read by the watchdog.
class AttemptWatch {
 public:
  void begin(Clock::time_point now);
  void end(Clock::time_point now);

  struct Snapshot {
    std::optional<Clock::time_point> busy_since;  // an attempt is running
    std::optional<Clock::duration> median;        // of the completed attempts
  };
  Snapshot snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> busy_since_;
  std::deque<Clock::duration> recent_;
};

struct Hang {
  Clock::duration elapsed;
  Clock::duration window;
  Clock::duration median;
};

// How long the running attempt may take: max(min_window, 20 × median); none
// before the first completed attempt.
std::optional<Clock::duration> hang_window(const AttemptWatch::Snapshot& s, Clock::duration min_window);

// The hang, if the running attempt has outlived its window at `now`.
std::optional<Hang> find_hang(const AttemptWatch::Snapshot& s, Clock::time_point now, Clock::duration min_window);

struct WatchedDevice {
  std::size_t ordinal = 0;
  std::shared_ptr<AttemptWatch> watch;
};

// Looks at every device each step until the shutdown flag is set; the first
// hang is logged at ERROR and ends the process with status 70.
void run_watchdog(const std::vector<WatchedDevice>& devices, const std::atomic<bool>& shutdown, Clock& clock,
                  Clock::duration min_window);

// The minimum window: 60 s, or KEL_MINER_WATCHDOG_MIN_SECONDS when set to a
// positive whole number (a knob for tests and for cards that are known to
// stall briefly).
Clock::duration watchdog_min_window();

// Starts the detached "watchdog" thread.
quarn::Result<void> spawn_watchdog(std::vector<WatchedDevice> devices, std::shared_ptr<std::atomic<bool>> shutdown,
                                   Clock& clock);

}  // namespace kel_quarn_miner::engine
