// Prints /metrics for a rig with every figure present (two devices, telemetry
// on one, both logins with rejections), for the exposition-format parser test.
#include "kel_quarn_miner/monitor/render.hpp"

#include <cstdio>

using namespace kel_quarn_miner::monitor;

int main() {
  RigSnapshot rig;
  rig.version = "0.1.1";
  rig.backend = "cuda";
  rig.uptime_s = 3725.5;
  rig.pool = PoolSnapshot{"lucky", "pool.example.org", 3365, true};
  rig.hashrate = Rates{3.0e12, 2.9e12, 2.8e12};
  DeviceSnapshot a;
  a.ordinal = 0;
  a.name = "NVIDIA \"H100\" 80GB\\HBM3";
  a.compute_capability = std::pair{9, 0};
  a.path = KernelPath{"2x64", "torvex_native", std::nullopt};
  a.attempts = 1234;
  a.multiply_accumulates = 1234 * 5.49755813888e12;
  a.shares_found = 17;
  a.hashrate = Rates{2.0e12, 1.9e12, 1.8e12};
  a.telemetry.available = true;
  a.telemetry.temperature_c = 67;
  a.telemetry.power_w = 312.5;
  a.telemetry.power_limit_w = 350;
  a.telemetry.fan_percent = 72;
  a.telemetry.sm_clock_mhz = 1905;
  a.telemetry.memory_clock_mhz = 10501;
  a.telemetry.memory_used_bytes = 3221225472ULL;
  a.telemetry.memory_total_bytes = 25769803776ULL;
  // Set by hand as a rate over the power draw: 1.9e12 / 312.5 = 6.08e9.
  a.macs_per_joule = 1.9e12 / 312.5;
  DeviceSnapshot b;
  b.ordinal = 2;
  b.name = "NVIDIA GeForce RTX 3090";
  b.compute_capability = std::pair{8, 6};
  // Device b takes the per-checkpoint path and gives its reason, and sets no telemetry fields.
  b.path = KernelPath{"16x16", std::nullopt, std::nullopt, std::string("QUARN_GPU_KCHECKPOINT is not set")};
  b.attempts = 99;
  b.hashrate = Rates{1.0e12, 1.0e12, 1.0e12};
  // Device b is 301 seconds past its last attempt and unhealthy, and rig.healthy is false to
  // match, so the failing health figures appear in the output.
  b.healthy = false;
  b.seconds_since_attempt = 301;
  rig.devices = {a, b};
  rig.healthy = false;
  LoginSnapshot user;
  user.label = "user";
  user.user = "quarn1example.rig1";
  user.connected = true;
  user.seconds_connected = 3600;
  user.last_reply_ms = 41.5;
  user.accepted = 120;
  // Two reject reasons under the same keys the sampler produces, such as "stale_job", so the
  // output has more than one reason label on one login.
  user.rejected = {{"stale_job", 3}, {"low_difficulty", 1}};
  user.stale = 2;
  user.dropped = 1;
  user.job = JobSnapshot{"7", 1234, 0x1d014afc};
  // The devfee login sets only its label, flag and accepted count, so the output also covers a
  // login whose optional figures are absent.
  LoginSnapshot devfee;
  devfee.label = "devfee";
  devfee.devfee = true;
  devfee.accepted = 3;
  rig.logins = {user, devfee};
  // The name carries a double quote and a backslash, so the rendered label value has characters to
  // escape.
  std::fputs(metrics_text(rig).c_str(), stdout);
  return 0;
}
