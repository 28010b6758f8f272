/*
 * Tests the thermal pause rule and the loop that feeds it. thermal_paused is a hysteresis check
 * against a limit of 80: it pauses at 80 or above and, once paused, resumes only at 75 or below. A
 * missing reading keeps the current state. run_thermal reads every device once per 10 s step of
 * the clock, until the shutdown flag is seen.
 */
#include "kel_quarn_miner/engine/thermal.hpp"

#include "support/clocks.hpp"

#include <gtest/gtest.h>

namespace kel_quarn_miner::engine {
namespace {

TEST(Thermal, PausesAtTheLimitAndResumesFiveDegreesBelow) {
  struct Case {
    bool paused;
    std::optional<int> celsius;
    bool next;
  };
  // Each case is {paused now, reading, paused next}. 76 keeps a paused device paused because it is
  // still above the resume point of 75.
  const Case table[] = {
      {false, 79, false}, {false, 80, true},  {false, 95, true},  {false, std::nullopt, false},
      {true, 80, true},   {true, 76, true},   {true, 75, false},  {true, 40, false},
      {true, std::nullopt, true},
  };
  for (const auto& c : table) {
    EXPECT_EQ(thermal_paused(c.paused, c.celsius, 80), c.next)
        << c.paused << " " << (c.celsius ? *c.celsius : -1);
  }
}

TEST(Thermal, ReadsEveryDeviceEachStepUntilShutdown) {
  kel_test::ManualClock clock;
  std::atomic<bool> shutdown{false};
  const std::vector<ThermalDevice> devices{{0, std::make_shared<Temperature>(kNoReading)},
                                           {3, std::make_shared<Temperature>(kNoReading)}};
  std::vector<std::pair<std::size_t, double>> reads;
  const TemperatureReader read = [&](std::size_t ordinal) -> std::optional<int> {
    reads.emplace_back(ordinal, clock.elapsed_seconds());
    if (ordinal == 3) return std::nullopt;
    // Reads 1, 3 and 5 come from device 0 and return 61, 63 and 65. The fifth read sets shutdown,
    // yet device 3 is still read in that step, so the loop checks the flag only between steps.
    if (reads.size() >= 5) shutdown.store(true);
    return static_cast<int>(60 + reads.size());
  };
  run_thermal(devices, read, shutdown, clock);
  const std::vector<std::pair<std::size_t, double>> expected{{0, 0.0}, {3, 0.0}, {0, 10.0}, {3, 10.0}, {0, 20.0}, {3, 20.0}};
  EXPECT_EQ(reads, expected);
  // The last reading (65) is stored, while device 3's empty readings leave kNoReading in place.
  EXPECT_EQ(devices[0].celsius->load(), 65);
  EXPECT_EQ(devices[1].celsius->load(), kNoReading);
}

}  // namespace
}  // namespace kel_quarn_miner::engine
