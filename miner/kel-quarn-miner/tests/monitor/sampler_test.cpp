/*
 * Checks the monitor's sampling against a hand-built engine::RigView: the Rig fixture owns the
 * atomic counters, login status and job slot that the view points at, a test writes to them
 * directly, and each Sampler::tick at an explicit time point returns a RigSnapshot whose rates,
 * health and login figures are compared with numbers worked out by hand. Every time is an offset
 * from t0, so no result depends on the real clock. The Nvml tests load the library named by
 * KEL_NVML_STANDIN and check telemetry lookup by bus id or index, and the last test checks the
 * path and reason that kernel_path reports for a shape.
 */
#include "kel_quarn_miner/monitor/sampler.hpp"
#include "kel_quarn_miner/monitor/monitor.hpp"

#include "kel_quarn_miner/monitor/device_info.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kel_quarn_miner::monitor {
namespace {

using namespace std::chrono_literals;
using Counter = std::atomic<std::uint64_t>;

const Sampler::time_point t0{std::chrono::hours(5)};

// The view holds the same shared pointers as these members, so a store made by the test is what
// the sampler reads on its next tick.
struct Rig {
  engine::RigView view;
  std::vector<std::shared_ptr<Counter>> attempts;
  std::vector<std::shared_ptr<Counter>> found;
  std::shared_ptr<engine::LoginStatus> user = std::make_shared<engine::LoginStatus>();
  std::shared_ptr<Counter> accepted = std::make_shared<Counter>(0);
  std::shared_ptr<engine::JobSlot> slot = std::make_shared<engine::JobSlot>();

  explicit Rig(std::vector<std::size_t> ordinals) {
    for (const std::size_t o : ordinals) {
      attempts.push_back(std::make_shared<Counter>(0));
      found.push_back(std::make_shared<Counter>(0));
      config::DevicePlan plan;
      plan.device = o;
      // The 1000.0 is the per-attempt figure behind the multiply-accumulate and rate numbers: 120
      // attempts give the 120000 checked below.
      view.devices.push_back(engine::DeviceView{plan, 1000.0, attempts.back(), found.back()});
    }
    // Label and user are empty here; the snapshot's "user" label and "w.rig" name come from the
    // sampler and RigFixed::login_users.
    view.logins.push_back(engine::LoginView{"", "", 0.98, slot, accepted, user});
    view.hashrate = std::make_shared<engine::SharedHashrate>();
  }
};

// Gives `devices` default entries, one per device in the view, and a 300 s watchdog unless one is
// passed.
RigFixed fixed(std::size_t devices, std::chrono::seconds watchdog = 300s) {
  RigFixed f;
  f.version = "0.1.1";
  f.backend = "cuda";
  f.login_users = {"w.rig"};
  f.devices.resize(devices);
  f.watchdog = watchdog;
  return f;
}

TEST(Sampler, RatesSharesAndLoginFigures) {
  Rig rig({0, 2});
  Sampler sampler(rig.view, fixed(2), nullptr, t0);
  // The first tick sets the baseline, and the later rates are worked from the counters' change
  // since it.
  sampler.tick(t0);
  rig.attempts[0]->store(60);   // 1 attempt/s over 60 s
  rig.attempts[1]->store(120);  // 2 attempts/s
  rig.found[1]->store(5);
  rig.accepted->store(4);
  rig.user->count_reject(pool::RejectReason::Kind::StaleJob);
  rig.user->stale.store(2);
  rig.user->last_reply_us.store(41500);
  rig.user->connected.store(true);
  rig.user->connected_at_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>((t0 + 10s).time_since_epoch()).count());
  pool::Job job;
  job.job_id = "j7";
  job.height = 12;
  job.share_nbits = 0x1d014afc;
  rig.slot->publish(job);
  rig.view.hashrate->write(123.0);

  const RigSnapshot s = sampler.tick(t0 + 60s);
  ASSERT_EQ(s.devices.size(), 2u);
  EXPECT_EQ(s.devices[1].ordinal, 2u);
  // 60 attempts in 60 s is 1 attempt/s, and at 1000 per attempt that is 1000.
  EXPECT_DOUBLE_EQ(s.devices[0].hashrate.r60s, 1000.0);
  EXPECT_DOUBLE_EQ(s.devices[1].hashrate.r60s, 2000.0);
  // The rig rate is the sum over devices: 1000 + 2000.
  EXPECT_DOUBLE_EQ(s.hashrate.r60s, 3000.0);
  EXPECT_DOUBLE_EQ(s.devices[1].multiply_accumulates, 120000.0);
  EXPECT_EQ(s.devices[1].shares_found, 5u);
  EXPECT_DOUBLE_EQ(s.reported_hashrate, 123.0);
  // Uptime counts from the t0 passed to the constructor, not from the first tick.
  EXPECT_DOUBLE_EQ(s.uptime_s, 60.0);
  ASSERT_EQ(s.logins.size(), 1u);
  const LoginSnapshot& l = s.logins[0];
  EXPECT_EQ(l.label, "user");
  EXPECT_EQ(l.user, "w.rig");
  EXPECT_EQ(l.accepted, 4u);
  EXPECT_EQ(l.rejected.at("stale_job"), 1u);
  EXPECT_EQ(l.stale, 2u);
  EXPECT_TRUE(l.connected);
  // Connected at t0 + 10 s and sampled at t0 + 60 s, which is 50 s.
  EXPECT_DOUBLE_EQ(*l.seconds_connected, 50.0);
  EXPECT_DOUBLE_EQ(*l.last_reply_ms, 41.5);
  ASSERT_TRUE(l.job);
  EXPECT_EQ(l.job->id, "j7");
  EXPECT_EQ(*l.job->height, 12u);
  // No Nvml was passed to the sampler, so no device has telemetry.
  EXPECT_FALSE(s.devices[0].telemetry.available);
}

TEST(Sampler, HealthFollowsTheWatchdogWindowOfEachDevice) {
  Rig rig({0, 1});
  Sampler sampler(rig.view, fixed(2, 300s), nullptr, t0);
  EXPECT_TRUE(sampler.tick(t0).healthy);
  // Device 0 keeps completing attempts; device 1 never does after start.
  for (int s = 1; s <= 299; ++s) {
    rig.attempts[0]->fetch_add(1);
    EXPECT_TRUE(sampler.tick(t0 + std::chrono::seconds(s)).healthy) << s;
  }
  rig.attempts[0]->fetch_add(1);
  // At exactly 300 s without an attempt, device 1 reaches the watchdog and is unhealthy, so the
  // limit counts at equality.
  const RigSnapshot stalled = sampler.tick(t0 + 300s);
  EXPECT_FALSE(stalled.healthy);
  EXPECT_TRUE(stalled.devices[0].healthy);
  EXPECT_FALSE(stalled.devices[1].healthy);
  EXPECT_DOUBLE_EQ(stalled.devices[1].seconds_since_attempt, 300.0);
  rig.attempts[1]->fetch_add(1);  // it recovers with its next attempt
  // A single new attempt is enough for the next tick to see the device as healthy again.
  EXPECT_TRUE(sampler.tick(t0 + 301s).healthy);
}

// A device paused at the temperature limit is idle, not stalled: its window
// counts from the end of the pause.
TEST(Sampler, ATemperaturePauseIsNotAStall) {
  Rig rig({0});
  auto paused = std::make_shared<std::atomic<bool>>(true);
  rig.view.devices[0].paused = paused;
  Sampler sampler(rig.view, fixed(1, 300s), nullptr, t0);
  EXPECT_TRUE(sampler.tick(t0 + 1000s).healthy);
  paused->store(false);
  // The window counts from 1000 s, the last tick that saw the pause. 1299 s is 299 s later and
  // healthy, while 1300 s is 300 s later and stalled.
  EXPECT_TRUE(sampler.tick(t0 + 1001s).healthy);
  EXPECT_TRUE(sampler.tick(t0 + 1299s).healthy);
  EXPECT_FALSE(sampler.tick(t0 + 1300s).healthy);
}

TEST(Nvml, StandInLibraryGivesTelemetryByBusIdAndIndex) {
  std::string why;
  const auto nvml = Nvml::load(why, KEL_NVML_STANDIN);
  ASSERT_TRUE(nvml) << why;
  // The bus id is found, so index 7 plays no part in the lookup.
  const Telemetry a = nvml->sample(std::string("0000:01:00.0"), 7);
  ASSERT_TRUE(a.available);
  EXPECT_EQ(*a.temperature_c, 67);
  EXPECT_DOUBLE_EQ(*a.power_w, 312.5);
  EXPECT_DOUBLE_EQ(*a.power_limit_w, 350.0);
  EXPECT_EQ(*a.fan_percent, 72);
  EXPECT_EQ(*a.sm_clock_mhz, 1905);
  EXPECT_EQ(*a.memory_clock_mhz, 10501);
  EXPECT_EQ(*a.memory_used_bytes, 3221225472ULL);
  EXPECT_EQ(*a.memory_total_bytes, 25769803776ULL);
  EXPECT_EQ(*a.pci_bus_id, "0000:01:00.0");
  // No bus id known: the index; a passively cooled board has no fan figure.
  const Telemetry b = nvml->sample(std::nullopt, 1);
  ASSERT_TRUE(b.available);
  EXPECT_EQ(*b.temperature_c, 54);
  EXPECT_FALSE(b.fan_percent);
  EXPECT_EQ(*b.pci_bus_id, "0000:02:00.0");
  // A bus id that is given but not found does not fall back to the index.
  EXPECT_FALSE(nvml->sample(std::string("0000:09:00.0"), 0).available);
  EXPECT_FALSE(nvml->sample(std::nullopt, 5).available);
}

TEST(Nvml, TemperatureReaderFindsEachGpuByBusIdElseByOrdinal) {
  std::string why;
  const auto nvml = Nvml::load(why, KEL_NVML_STANDIN);
  ASSERT_TRUE(nvml) << why;
  // Maps each ordinal to an optional bus id. An ordinal with no bus id, or with no entry at all,
  // is looked up by its own number as the index.
  const auto read = nvml_temperature_reader(
      nvml, {{0, std::string("0000:02:00.0")}, {1, std::nullopt}, {2, std::string("0000:09:00.0")}});
  EXPECT_EQ(read(0), 54);
  EXPECT_EQ(read(1), 54);
  EXPECT_EQ(read(2), std::nullopt);
  EXPECT_EQ(read(5), std::nullopt);  // no bus id and no such index
  // With an empty map, ordinal 0 is taken as index 0, which is the 67 °C board.
  EXPECT_EQ(nvml_temperature_reader(nvml, {})(0), 67);
}

TEST(Nvml, AbsentLibraryIsNotAvailableNotAnError) {
  std::string why;
  EXPECT_FALSE(Nvml::load(why, "/nonexistent/libnvidia-ml.so.1"));
  EXPECT_NE(why.find("not loadable"), std::string::npos) << why;
  // A library without the management entry points (this C library) is refused too.
  why.clear();
  // The file loads, but it lacks nvmlInit_v2, and `why` names that missing entry point.
  EXPECT_FALSE(Nvml::load(why, "libz.so.1"));
  EXPECT_NE(why.find("nvmlInit_v2"), std::string::npos) << why;
}

TEST(Sampler, TelemetryEveryTenSecondsAndEnergyFigure) {
  std::string why;
  const auto nvml = Nvml::load(why, KEL_NVML_STANDIN);
  ASSERT_TRUE(nvml) << why;
  Rig rig({0});
  RigFixed f = fixed(1);
  // Giving the bus id ties this device to the 312.5 W board.
  f.devices[0].pci_bus_id = "0000:01:00.0";
  Sampler sampler(rig.view, f, nvml, t0);
  sampler.tick(t0);
  rig.attempts[0]->store(600);
  const RigSnapshot s = sampler.tick(t0 + 60s);
  ASSERT_TRUE(s.devices[0].telemetry.available);
  // 10 attempts/s × 1000 MAC per attempt over 312.5 W.
  EXPECT_DOUBLE_EQ(*s.devices[0].macs_per_joule, 10000.0 / 312.5);
}

TEST(KernelPath, FusedVariantOrPerCheckpointWithReason) {
  config::MatmulShape ampere{};
  ampere.m = 2560;
  ampere.n = 131072;
  ampere.k = 16384;
  ampere.h = 16;
  ampere.w = 16;
  ampere.cc_major = 8;
  ampere.cc_minor = 6;
  ampere.noise_rank = 1024;
  const KernelPath on = kernel_path(ampere, true);
  EXPECT_EQ(on.tile, "16x16");
  EXPECT_EQ(on.variant, std::optional<std::string>("ampere"));
  EXPECT_EQ(on.variant_reason, std::optional<std::string>("chosen for compute capability 8.6 and the 16x16 tile"));
  config::MatmulShape hopper_16 = ampere;
  hopper_16.cc_major = 9;
  hopper_16.cc_minor = 0;
  ::setenv("QUARN_GPU_KCHECKPOINT_VARIANT", " Hopper_WGMMA ", 1);
  const KernelPath foreign = kernel_path(ampere, true);
  const KernelPath demoted = kernel_path(hopper_16, true);
  ::unsetenv("QUARN_GPU_KCHECKPOINT_VARIANT");
  EXPECT_EQ(foreign.variant, std::optional<std::string>("ampere"));
  EXPECT_EQ(foreign.variant_reason, std::optional<std::string>(
                                        "QUARN_GPU_KCHECKPOINT_VARIANT=hopper_wgmma carries sm_90a code only; the "
                                        "GPU's own choice"));
  // On 9.0 with a 16x16 tile, the requested variant falls back to hopper, which refuses that tile,
  // so no fused variant is left.
  EXPECT_FALSE(demoted.variant);
  EXPECT_EQ(demoted.per_checkpoint_reason,
            std::optional<std::string>("hopper_wgmma demoted to hopper; variant hopper does not take the tile 16x16"));
  const KernelPath off = kernel_path(ampere, false);
  EXPECT_FALSE(off.variant);
  EXPECT_EQ(off.per_checkpoint_reason, std::optional<std::string>("QUARN_GPU_KCHECKPOINT is not set"));
  config::MatmulShape hopper = ampere;
  hopper.cc_major = 9;
  hopper.cc_minor = 0;
  hopper.h = 2;
  hopper.w = 64;
  // The fragment tiling runs the fused native product whatever the switch.
  EXPECT_EQ(kernel_path(hopper, false).variant, std::optional<std::string>("torvex_native"));
}

}  // namespace
}  // namespace kel_quarn_miner::monitor
