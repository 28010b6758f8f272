#pragma once
// The temperature limit: a device at or above it stops between attempts and
// goes on once it has cooled kThermalHysteresis below it, so that a card
// hovering at the limit does not flap between mining and idling. Readings
// come from a "thermal" thread (every kThermalStep, never from a miner
// thread, which must not wait on the management library); the miner thread
// only loads the latest one.

#include "kel_quarn_miner/engine/clock.hpp"

#include <quarn/error.hpp>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kel_quarn_miner::engine {

inline constexpr int kThermalHysteresis = 5;  // °C
inline constexpr auto kThermalStep = std::chrono::seconds(10);
// How often a paused device looks at the shutdown flag and its temperature.
inline constexpr auto kThermalPauseStep = std::chrono::milliseconds(200);
inline constexpr int kNoReading = INT_MIN;

// Whether the device is paused after this reading: it pauses at `limit` or
// above and resumes at `limit` − 5 or below; without a reading it stays as it is.
bool thermal_paused(bool paused, std::optional<int> celsius, int limit);

// The latest reading of one device (kNoReading before the first one or when
// the reading failed).
using Temperature = std::atomic<int>;

// One reading of the GPU with this ordinal; none when the board does not say.
using TemperatureReader = std::function<std::optional<int>(std::size_t ordinal)>;

struct ThermalDevice {
  std::size_t ordinal = 0;
  std::shared_ptr<Temperature> celsius;
};

// Reads every device once now, then every kThermalStep until the shutdown flag is set.
void run_thermal(const std::vector<ThermalDevice>& devices, const TemperatureReader& read,
                 const std::atomic<bool>& shutdown, Clock& clock);

// Starts the detached "thermal" thread.
quarn::Result<void> spawn_thermal(std::vector<ThermalDevice> devices, TemperatureReader read,
                                  std::shared_ptr<std::atomic<bool>> shutdown, Clock& clock);

}  // namespace kel_quarn_miner::engine
