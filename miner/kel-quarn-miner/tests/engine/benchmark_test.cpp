// Benchmark mode on a fake device with virtual time: the figures it reports
// follow from the device's attempt time and the shape's work per attempt.
#include "kel_quarn_miner/engine/benchmark.hpp"
#include "kel_quarn_miner/engine/run.hpp"

#include "support/clocks.hpp"
#include "support/fake_device.hpp"

#include <gtest/gtest.h>

namespace kel_quarn_miner::engine {
namespace {

using namespace std::chrono_literals;

config::DevicePlan demo_plan() {
  config::MatmulShape s;
  s.m = 256;
  s.n = 256;
  s.k = 1024;
  s.h = 16;
  s.w = 16;
  s.noise_rank = 256;
  return config::DevicePlan{0, s};
}

TEST(Benchmark, ReportsTheRateOfTheAttemptsAndTheSetUp) {
  kel_test::ManualClock clock;
  auto device = std::make_shared<kel_test::FakeDevice>();
  device->clock = &clock;
  device->attempt_time = 250ms;
  auto r = benchmark_device(demo_plan(), kel_test::factory_of(device), clock, 10s);
  ASSERT_TRUE(r.ok()) << r.error().joined();
  EXPECT_EQ(r->attempts, 40u);
  EXPECT_EQ(r->elapsed, 10s);
  EXPECT_EQ(r->first_attempt, 250ms);
  EXPECT_DOUBLE_EQ(r->hashrate, 40 * 256.0 * 256 * 1024 / 10);
  // One set-up, on the user lane, with the unreachable target.
  const auto setups = device->calls_of(kel_test::DeviceCall::Setup);
  ASSERT_EQ(setups.size(), 1u);
  EXPECT_EQ(setups[0].nbits, kBenchmarkShareNbits);
  EXPECT_EQ(setups[0].lane, Lane::User);
}

TEST(Benchmark, AttemptsAtLeastOnceAndPassesDeviceErrorsOn) {
  kel_test::ManualClock clock;
  auto device = std::make_shared<kel_test::FakeDevice>();
  device->clock = &clock;
  device->attempt_time = 30s;
  auto r = benchmark_device(demo_plan(), kel_test::factory_of(device), clock, 1s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->attempts, 1u);

  device->on_submit = [](std::size_t, Lane) -> quarn::Result<void> { return quarn::Error("launch failed"); };
  auto failed = benchmark_device(demo_plan(), kel_test::factory_of(device), clock, 1s);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "launch failed");
}

}  // namespace
}  // namespace kel_quarn_miner::engine
