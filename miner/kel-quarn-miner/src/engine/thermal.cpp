/*
 * Polls GPU temperatures on a detached thread and stores each device's reading in its atomic, with
 * kNoReading when the reader throws or returns nothing. thermal_paused decides the pause state
 * from a reading, with hysteresis.
 */
#include "kel_quarn_miner/engine/thermal.hpp"

#include "kel_quarn_miner/engine/threads.hpp"

namespace kel_quarn_miner::engine {

bool thermal_paused(bool paused, std::optional<int> celsius, int limit) {
  if (!celsius) return paused;
  // Once paused, a device stays paused until it cools to limit minus kThermalHysteresis; an
  // unpaused one pauses at the limit itself.
  if (paused) return *celsius > limit - kThermalHysteresis;
  return *celsius >= limit;
}

void run_thermal(const std::vector<ThermalDevice>& devices, const TemperatureReader& read,
                 const std::atomic<bool>& shutdown, Clock& clock) {
  // Reads once before the first sleep, so readings exist right after start.
  do {
    for (const auto& device : devices) {
      std::optional<int> celsius;
      try {
        celsius = read(device.ordinal);
      } catch (...) {
        // A failed reading is no reading.
      }
      device.celsius->store(celsius.value_or(kNoReading));
    }
  } while (!sleep_unless(clock, kThermalStep, std::chrono::milliseconds(500), shutdown));
}

quarn::Result<void> spawn_thermal(std::vector<ThermalDevice> devices, TemperatureReader read,
                                  std::shared_ptr<std::atomic<bool>> shutdown, Clock& clock) {
  return spawn_detached("thermal", [devices = std::move(devices), read = std::move(read),
                                    shutdown = std::move(shutdown), &clock] {
    run_thermal(devices, read, *shutdown, clock);
  });
}

}  // namespace kel_quarn_miner::engine
