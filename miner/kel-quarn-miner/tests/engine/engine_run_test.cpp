/*
 * Runs the whole engine against fake pool logins and one shared fake GPU on a sped-up clock. It
 * also checks the helpers the engine uses: which matmul shapes qualify for the K-checkpoint path
 * and how much work one attempt counts. EngineRig feeds the config, the two pool factories, the
 * device factory and a shared shutdown flag into engine::run. The EngineExit tests run each
 * scenario in a death-test child because those runs end the process: 70 for a GPU error or throw,
 * 71 when a GPU thread does not stop, 0 or 130 after one or two SIGINTs.
 */
#include "kel_quarn_miner/engine/run.hpp"

#include "support/clocks.hpp"
#include "support/fake_device.hpp"
#include "support/fake_pool.hpp"
#include "kel_quarn_miner/engine/process_exit.hpp"
#include "support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace kel_quarn_miner::engine {
namespace {

using namespace std::chrono_literals;

// The default m of 2560 keeps the shape K-checkpoint-qualified; plan(1, 2500) breaks the
// multiple-of-256 rule for m.
config::DevicePlan plan(std::size_t device, std::size_t m = 2560) {
  config::MatmulShape s;
  s.m = m;
  s.n = 131072;
  s.k = 16384;
  s.h = 16;
  s.w = 16;
  s.noise_rank = 1024;
  return config::DevicePlan{device, s};
}

// The engine with two idle fake pool logins (the user's with a job) and fake
// GPUs, on a clock `speedup` times faster than real time. Detached engine
// threads may outlive a run, so everything they hold is shared or static.
struct EngineRig {
  // Not owned; fast_clock's clock is a function-local static, so it outlives detached engine
  // threads.
  Clock* clock;
  std::shared_ptr<kel_test::FakePool> user_pool = std::make_shared<kel_test::FakePool>();
  std::shared_ptr<kel_test::FakePool> devfee_pool = std::make_shared<kel_test::FakePool>();
  std::shared_ptr<kel_test::FakeDevice> device = std::make_shared<kel_test::FakeDevice>();
  std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
  config::EngineConfig config;

  explicit EngineRig(Clock& c) : clock(&c) {
    for (auto* p : {user_pool.get(), devfee_pool.get()}) p->clock = clock;
    // Only the user login gets a job, so the fee lane never has work and attempts run on the user
    // lane.
    user_pool->events.push_back(kel_test::make_job("u", 1));
    device->clock = clock;
    config.plans = {plan(0)};
  }
  // Every GPU stops after its first few attempts (as if asked to).
  void stop_after(std::size_t submits) {
    // Captures the flag rather than the rig, so a thread still submitting after the rig is gone
    // touches only shared state; the submit numbered submits-1 raises shutdown.
    device->on_submit = [flag = shutdown, submits](std::size_t index, Lane) -> quarn::Result<void> {
      if (index + 1 >= submits) flag->store(true);
      return quarn::ok();
    };
  }
  quarn::Result<void> run() {
    return engine::run(config, kel_test::factory_of(user_pool), kel_test::factory_of(devfee_pool), shutdown,
                       EngineDeps{kel_test::factory_of(device), clock});
  }
};

Clock& fast_clock() {
  // Static so threads left running after a test never see it destroyed.
  static kel_test::FastClock clock(100);
  return clock;
}

config::MatmulShape shape(std::size_t m, std::size_t n, std::size_t k, std::uint16_t rank, std::size_t h,
                          std::size_t w) {
  config::MatmulShape s;
  s.m = m;
  s.n = n;
  s.k = k;
  s.noise_rank = rank;
  s.h = h;
  s.w = w;
  return s;
}

TEST(KCheckpointQualifies, AcceptsExactlyTheShapesTheFusedProductTakes) {
  struct Case {
    config::MatmulShape s;
    bool qualifies;
    const char* why;
  };
  // Qualifying needs m a multiple of 256 and of h, n of 128 and of w, rank a non-zero multiple of
  // 64 that divides k, and a 16x16 or 2x64 tile or one with both sides multiples of 64. Each false
  // row breaks one rule; 32x32 and 16x64 fail only the tile rule.
  const Case cases[] = {
      {shape(2560, 131072, 16384, 1024, 16, 16), true, "the default 16x16 shape"},
      {shape(2560, 131072, 16384, 1024, 2, 64), true, "the 2x64 fragment tile"},
      {shape(256, 256, 1024, 256, 128, 128), true, "128x128"},
      {shape(256, 256, 1024, 64, 64, 128), true, "64x128, rank 64"},
      {shape(256, 131200, 1024, 256, 16, 16), true, "n an odd multiple of 128"},
      {shape(256, 256, 1024, 256, 32, 32), false, "a tile neither known nor of multiples of 64"},
      {shape(256, 256, 1024, 256, 16, 64), false, "16x64"},
      {shape(2576, 131072, 16384, 1024, 16, 16), false, "m not a multiple of 256"},
      {shape(2560, 1024 + 64, 16384, 1024, 16, 16), false, "n not a multiple of 128"},
      {shape(256, 256, 1024, 192, 192, 64), false, "m not a multiple of h"},
      {shape(256, 384, 1024, 256, 64, 256), false, "n not a multiple of w"},
      {shape(256, 256, 1024, 32, 16, 16), false, "rank not a multiple of 64"},
      {shape(256, 256, 16384 + 512, 1024, 16, 16), false, "k not a multiple of rank"},
      {shape(256, 256, 1024, 0, 16, 16), false, "rank 0"},
      {shape(256, 256, 1024, 256, 0, 16), false, "h 0"},
      {shape(256, 256, 1024, 256, 16, 0), false, "w 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(kcheckpoint_qualifies(c.s), c.qualifies) << c.why;
}

TEST(WorkPerAttempt, CountsEveryWholeRankBlockOfTheProduct) {
  struct Case {
    config::MatmulShape s;
    double work;
  };
  // Work is m * n * k rounded down to a multiple of rank: k 1000 with rank 64 keeps 15 blocks,
  // 960; k 50 keeps none; rank 0 gives 0.
  const Case cases[] = {
      {shape(2560, 131072, 16384, 1024, 16, 16), 5497558138880.0},  // 2560 * 131072 * 16384
      {shape(256, 512, 1000, 64, 16, 16), 256.0 * 512 * 960},      // the partial last block does not count
      {shape(256, 512, 50, 64, 16, 16), 0.0},                      // k below one rank block
      {shape(256, 512, 1024, 0, 16, 16), 0.0},                     // no rank
      {shape(1, 1, 1, 1, 1, 1), 1.0},
  };
  for (const Case& c : cases) EXPECT_EQ(work_per_attempt(c.s), c.work) << c.s.m << "x" << c.s.n << "x" << c.s.k;
}

TEST(EngineRun, RefusesAnEmptyPlanList) {
  EngineRig rig(fast_clock());
  rig.config.plans.clear();
  const auto result = rig.run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "no GPU devices configured");
}

TEST(EngineRun, TurnsTheFusedProductOnOnlyWhenEveryShapeQualifiesAndTheUserSaidNothing) {
  struct Case {
    std::size_t second_m;
    const char* preset;
    const char* expected;  // null: unset
    bool warned;
  };
  // The engine sets QUARN_GPU_KCHECKPOINT to 1 when it is unset and both plans qualify; with m
  // 2500 it stays unset and one warning is logged; a preset 0 is kept.
  const Case table[] = {
      {2560, nullptr, "1", false},
      {2500, nullptr, nullptr, true},
      {2560, "0", "0", false},
  };
  for (const auto& c : table) {
    // The variable is process-wide, so each case sets or clears it first, and it is cleared after
    // the last case.
    if (c.preset) setenv("QUARN_GPU_KCHECKPOINT", c.preset, 1); else unsetenv("QUARN_GPU_KCHECKPOINT");
    kel_test::LogCapture log;
    EngineRig rig(fast_clock());
    rig.config.plans = {plan(0), plan(1, c.second_m)};
    rig.stop_after(3);
    ASSERT_TRUE(rig.run().ok());
    const char* now = std::getenv("QUARN_GPU_KCHECKPOINT");
    EXPECT_EQ(now ? std::string(now) : "<unset>", c.expected ? c.expected : "<unset>") << c.second_m;
    EXPECT_EQ(log.count("warning", "K-checkpoint unsupported for at least one selected GPU shape; using 16-block GEMM path"),
              c.warned ? 1u : 0u);
    // Both shutdown lines show that the run ended through the normal stop.
    EXPECT_EQ(log.count("info", "Shutting down — waiting for in-flight attempts to finish…"), 1u);
    EXPECT_EQ(log.count("info", "All miners stopped cleanly."), 1u);
  }
  unsetenv("QUARN_GPU_KCHECKPOINT");
}

TEST(EngineRun, ProofsTravelFromTheGpuToTheUsersPool) {
  kel_test::LogCapture log;
  EngineRig rig(fast_clock());
  PolledProof proof;
  proof.header.assign(76, 1);
  proof.use_override = true;
  proof.nbits_override = kel_test::make_job("u", 1).share_nbits;
  proof.proof.m = 42;
  // Attempt 0's first poll finds nothing and the second finds the proof, whose nbits equal the
  // user job's share nbits.
  rig.device->poll_script = {PollOutcome::none(), PollOutcome::found(proof)};
  // The devfee login has no job, so the user lane is mined; stop once the
  // share has been answered.
  rig.device->on_submit = [&rig](std::size_t, Lane) -> quarn::Result<void> {
    // The pool records submissions on another thread, so they are read under its mutex; shutdown
    // waits until the share reached the pool.
    std::lock_guard lock(rig.user_pool->mutex);
    if (!rig.user_pool->submitted.empty()) rig.shutdown->store(true);
    return quarn::ok();
  };
  ASSERT_TRUE(rig.run().ok());
  std::lock_guard lock(rig.user_pool->mutex);
  ASSERT_EQ(rig.user_pool->submitted.size(), 1u);
  EXPECT_EQ(rig.user_pool->submitted[0].job.job_id, "u");
  EXPECT_EQ(rig.user_pool->submitted[0].proof.m, 42u);
  EXPECT_TRUE(rig.user_pool->submitted[0].hashrate.has_value());
}

TEST(EngineRun, WaitingEndsWhenEveryMinerThreadHasFinished) {
  kel_test::LogCapture log;
  std::vector<WorkerThread> miners;
  for (int i = 0; i < 2; ++i) miners.push_back(*spawn_named("mine-gpu" + std::to_string(i), [] {}));
  while (!miners[0].finished() || !miners[1].finished()) std::this_thread::yield();
  std::atomic<bool> shutdown{false};
  // No shutdown was requested, so it returns because every miner exited, and raises the flag
  // itself.
  wait_for_shutdown(miners, shutdown, fast_clock());
  EXPECT_TRUE(shutdown.load());
  EXPECT_EQ(log.count("warning", "All GPU miner threads have exited; shutting down."), 1u);
  for (auto& t : miners) t.join();
}

// ---- how the process ends (each in a child process) ----

// A helper thread started from a miner thread (so it inherits the blocked
// signals) plays the user pressing Ctrl+C, once the engine has armed its
// signal handling (until then a signal keeps its default effect).
void press_ctrl_c(int times) {
  std::thread([times] {
    // 300 ms lets the engine arm its signal handling first, and 50 ms apart keeps two presses
    // distinct.
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < times; ++i) {
      kill(getpid(), SIGINT);
      std::this_thread::sleep_for(50ms);
    }
  }).detach();
}

void run_with_failing_gpu(const quarn::Error& error) {
  EngineRig rig(fast_clock());
  rig.device->on_submit = [error](std::size_t, Lane) -> quarn::Result<void> { return error; };
  (void)rig.run();
}

void run_with_throwing_gpu() {
  EngineRig rig(fast_clock());
  rig.device->on_submit = [](std::size_t, Lane) -> quarn::Result<void> { throw std::runtime_error("boom"); };
  (void)rig.run();
}

void run_with_stuck_gpu() {
  EngineRig rig(fast_clock());
  rig.config.plans = {plan(0), plan(3)};
  // Devices 0 and 3 share the fake device; submits 0 to 3 pass, and every later one raises
  // shutdown and never returns.
  rig.device->on_submit = [flag = rig.shutdown](std::size_t index, Lane) -> quarn::Result<void> {
    if (index < 4) return quarn::ok();
    flag->store(true);
    for (;;) std::this_thread::sleep_for(1s);  // this attempt never finishes, whichever GPU it is on
  };
  (void)rig.run();
}

void run_until_ctrl_c(int presses) {
  // Real time, matching press_ctrl_c's real-time sleeps.
  EngineRig rig(system_clock());
  rig.device->attempt_time = 10ms;
  rig.device->on_submit = [presses](std::size_t index, Lane) -> quarn::Result<void> {
    if (index == 0) press_ctrl_c(presses);
    // With two presses the attempt never ends, so the second signal arrives while the engine still
    // waits on it.
    if (presses > 1) {
      for (;;) std::this_thread::sleep_for(1s);  // the attempt outlasts both signals
    }
    return quarn::ok();
  };
  const bool ok = rig.run().ok();
  // The run's result becomes the exit status that the death test checks.
  flush_and_exit(ok ? 0 : 1);
}

class EngineExit : public ::testing::Test {
 protected:
  // The threadsafe style re-executes the test binary for the child, which the engine's threads
  // need.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(EngineExit, AGpuFaultEndsTheProcessWith70AndTheResetAdvice) {
  const auto fault = quarn::Error("CUDA_ERROR_ILLEGAL_ADDRESS").context("CUTLASS K-checkpoint gemm failed for variant ampere");
  // The reset advice names device index 0, and (.|\n)* lets the match span the lines logged
  // between the error and the advice.
  EXPECT_EXIT(run_with_failing_gpu(fault), ::testing::ExitedWithCode(70),
              "GPU 0 miner exited with error: CUTLASS K-checkpoint gemm failed for variant ampere: "
              "CUDA_ERROR_ILLEGAL_ADDRESS(.|\n)*GPU 0 hit an unrecoverable CUDA fault \\(likely "
              "NVIDIA Xid\\); terminating the whole process for a clean restart. Check `dmesg \\| grep -i xid`; "
              "the card may need `nvidia-smi --gpu-reset -i 0` or a reboot.");
}

// A set-up problem is not a device fault: same status, no advice to reset the card.
TEST_F(EngineExit, AConfigurationErrorEndsTheProcessWith70WithoutTheResetAdvice) {
  EXPECT_EXIT(
      run_with_failing_gpu(quarn::Error("load embedded all_kernels.ptx: CUDA_ERROR_INVALID_PTX: ptxas fatal")),
      ::testing::ExitedWithCode(70),
      ::testing::AllOf(
          ::testing::HasSubstr("GPU 0 miner exited with error: load embedded all_kernels.ptx: CUDA_ERROR_INVALID_PTX: "
                               "ptxas fatal"),
          ::testing::HasSubstr("GPU 0: the miner stopped on a driver, configuration or resource problem, not a "
                               "device fault; terminating the whole process."),
          ::testing::Not(::testing::HasSubstr("Xid")), ::testing::Not(::testing::HasSubstr("gpu-reset"))));
}

TEST_F(EngineExit, AnUncaughtGpuFailureEndsTheProcessWith70) {
  // A throw from the device gets the same status and fault line as a device fault.
  EXPECT_EXIT(run_with_throwing_gpu(), ::testing::ExitedWithCode(70), "GPU 0 hit an unrecoverable CUDA fault");
}

TEST_F(EngineExit, AGpuThreadThatDoesNotStopEndsTheProcessWith71) {
  // index=[01] is the thread's position among the two plans, not the device numbers 0 and 3.
  EXPECT_EXIT(run_with_stuck_gpu(), ::testing::ExitedWithCode(71),
              "GPU thread index=[01] did not exit within 15s; forcing exit.");
}

TEST_F(EngineExit, OneSignalStopsCleanly) {
  EXPECT_EXIT(run_until_ctrl_c(1), ::testing::ExitedWithCode(0), "All miners stopped cleanly.");
}

TEST_F(EngineExit, ASecondSignalEndsTheProcessWith130) {
  // The empty pattern leaves only the 130 status checked.
  EXPECT_EXIT(run_until_ctrl_c(2), ::testing::ExitedWithCode(130), "");
}

}  // namespace
}  // namespace kel_quarn_miner::engine
