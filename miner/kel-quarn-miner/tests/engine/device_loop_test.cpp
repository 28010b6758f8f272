/*
 * Drives run_device_miner for one GPU on the test thread against a fake device and a manual clock,
 * so every timing check is exact virtual seconds. Each test publishes jobs into the user and fee
 * JobSlots, scripts the device through on_submit and poll_script, and ends the loop by raising the
 * shared shutdown flag, mostly from inside a submit via stop_at. Results are read back from the
 * device's recorded Setup, Activate and Submit calls, the proofs queued on the two channels, the
 * shared counters and captured log lines.
 */
#include "kel_quarn_miner/engine/device_loop.hpp"

#include "support/clocks.hpp"
#include "support/fake_device.hpp"
#include "support/fake_pool.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kel_quarn_miner::engine {
namespace {

using namespace std::chrono_literals;
using kel_test::DeviceCall;
using kel_test::make_job;

// Calls are stamped with the manual clock, so seconds since its epoch are the virtual seconds
// elapsed in the test.
double seconds(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// One GPU's loop on the test thread in virtual time; every attempt takes 1 s.
struct LoopFixture {
  kel_test::ManualClock clock;
  std::shared_ptr<kel_test::FakeDevice> device = std::make_shared<kel_test::FakeDevice>();
  // Each lane has its own channel: the loop gets the senders through `in`, and tests drain the
  // receivers with sent().
  std::pair<ProofSender, ProofReceiver> user = ProofChannel::open();
  std::pair<ProofSender, ProofReceiver> devfee = ProofChannel::open();
  std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
  // Values follow DeviceLoopInputs' member order; members left out keep their defaults, and tests
  // set them by name (position, plan_count, temperature…) before run().
  DeviceLoopInputs in{0,        0,          1,          config::MatmulShape{}, {},
                      shutdown, std::make_shared<JobSlot>(), std::make_shared<JobSlot>(), user.first, devfee.first,
                      std::make_shared<std::atomic<std::uint64_t>>(0), false, false};

  // The fake device reads this clock, so its calls are stamped in the same virtual time the tests
  // check.
  LoopFixture() { device->clock = &clock; }

  // Stops the loop at the first submit at or after `t` seconds.
  void stop_at(double t, std::function<void(std::size_t)> each = {}) {
    // Replaces any earlier on_submit; `each` still sees every submit index, and since the clock is
    // read at submit time, stop_at(0) raises shutdown on the first submit.
    device->on_submit = [this, t, each](std::size_t index, Lane) -> quarn::Result<void> {
      if (each) each(index);
      if (clock.elapsed_seconds() >= t) shutdown->store(true);
      return quarn::ok();
    };
  }
  quarn::Result<void> run() { return run_device_miner(in, kel_test::factory_of(device), clock); }

  // Takes whatever the loop has queued so far without waiting for more.
  std::vector<FoundProof> sent(const ProofReceiver& rx) {
    std::vector<FoundProof> out;
    while (auto m = rx.try_receive()) out.push_back(std::move(*m));
    return out;
  }
};

// The first two rows fit wake-ups at 0.1, 0.3, 0.6, 1.0 and 1.5 s, a step growing 0.1 s per wait.
// The 200 s row fits that step stopping at 5 s: 50 waits reach 127.5 s, and 15 more of 5 s reach
// 202.5 s.
TEST(DeviceLoop, WaitsForAFirstJobWithAGrowingCappedStep) {
  const std::pair<double, double> table[] = {{0.05, 0.1}, {1.05, 1.5}, {200.0, 202.5}};
  for (const auto& [published, mined] : table) {
    kel_test::LogCapture log;
    LoopFixture f;
    // Publishes once, from a sleep, once virtual time passes `published`, so the loop finds the
    // job at the end of that wait.
    f.clock.on_sleep([&, published = published] {
      if (f.clock.elapsed_seconds() >= published && !f.in.user_slot->has_job()) f.in.user_slot->publish(make_job("a", 1));
    });
    f.stop_at(0);
    ASSERT_TRUE(f.run().ok());
    const auto setups = f.device->calls_of(DeviceCall::Setup);
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_DOUBLE_EQ(seconds(setups[0].at), mined) << published;
    // One line for the whole wait, however many wake-ups it takes.
    EXPECT_EQ(log.count("debug", "GPU 0: waiting for  pool job; pool not fully authorized yet"), 1u);
  }
}

TEST(DeviceLoop, SetsUpAgainOnlyForDifferentWork) {
  const auto first = make_job("a", 1, 0x1d00ffff, 10);
  auto height = first;
  height.height = 11;
  auto nbits = first;
  nbits.share_nbits = 0x1c00ffff;
  auto id = first;
  id.job_id = "b";
  // Each row publishes a changed job at the second submit and lists the share nbits of every
  // set-up: a new height alone causes none, while a new share nbits, job id or header each cause a
  // second one.
  const std::pair<pool::Job, std::vector<std::uint32_t>> table[] = {
      {height, {0x1d00ffff}},
      {nbits, {0x1d00ffff, 0x1c00ffff}},
      {id, {0x1d00ffff, 0x1d00ffff}},
      {make_job("a", 2, 0x1d00ffff), {0x1d00ffff, 0x1d00ffff}},
  };
  for (const auto& [second, setup_nbits] : table) {
    LoopFixture f;
    f.in.user_slot->publish(first);
    f.stop_at(4, [&, second = second](std::size_t i) {
      if (i == 1) f.in.user_slot->publish(second);
    });
    ASSERT_TRUE(f.run().ok());
    std::vector<std::uint32_t> got;
    for (const auto& c : f.device->calls_of(DeviceCall::Setup)) got.push_back(c.nbits);
    EXPECT_EQ(got, setup_nbits) << second.job_id;
    // Only the user lane is mined, so no lane switch re-activates work.
    EXPECT_TRUE(f.device->calls_of(DeviceCall::Activate).empty());
  }
}

TEST(DeviceLoop, TagsAProofWithTheJobItWasComputedFor) {
  const auto prev = make_job("prev", 2, 0x1e00ffff, 5);
  const auto cur = make_job("cur", 1, 0x1d00ffff, 6);
  struct Case {
    std::uint8_t header;
    bool use_override;
    std::uint32_t nbits;
    pool::Job expected;
  };
  auto synthesised = [&](std::uint8_t header, std::uint32_t nbits) {
    auto job = make_job("cur", header, nbits, 6);
    return job;
  };
  // Header byte 1 with cur's nbits is tagged cur, and byte 2 with prev's nbits is tagged prev. Any
  // other pair gets a job built from cur's id and height, the proof's header and the override
  // nbits, or cur's nbits when use_override is false, which is why the last row's 0x1e00ffff is
  // ignored.
  const Case table[] = {
      {1, true, 0x1d00ffff, cur},
      {2, true, 0x1e00ffff, prev},
      {2, true, 0x1c00ffff, synthesised(2, 0x1c00ffff)},
      {3, false, 0x1e00ffff, synthesised(3, 0x1d00ffff)},
  };
  for (const auto& c : table) {
    LoopFixture f;
    f.in.user_slot->publish(prev);
    // prev is set up first, cur replaces it during attempt 0, and the proof is scripted during
    // attempt 1.
    f.stop_at(2, [&](std::size_t i) {
      if (i == 0) f.in.user_slot->publish(cur);
      if (i != 1) return;
      PolledProof proof;
      proof.header.assign(76, c.header);
      proof.use_override = c.use_override;
      proof.nbits_override = c.nbits;
      // The loop also reads poll_script, so it is changed under the device mutex.
      std::lock_guard lock(f.device->mutex);
      f.device->poll_script.push_back(PollOutcome::found(proof));
    });
    ASSERT_TRUE(f.run().ok());
    const auto sent = f.sent(f.user.second);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].job, c.expected) << int(c.header);
  }
}

TEST(DeviceLoop, MinesTheDevfeeLaneInsideItsWindowOnceAJobExists) {
  struct Case {
    std::size_t position, plans;
    double window_start;
  };
  // Positions 1 and 3 of 4 have offsets 600 and 1800; a window opens when elapsed plus offset
  // reaches the 2400 s period, at 1800 and 600 s.
  const Case table[] = {{0, 1, 0}, {1, 4, 1800}, {3, 4, 600}};
  for (const auto& c : table) {
    LoopFixture f;
    f.in.position = c.position;
    f.in.plan_count = c.plans;
    f.in.user_slot->publish(make_job("u", 1));
    f.in.devfee_slot->publish(make_job("d", 2));
    // One minute past the second window covers two windows of 48 one-second fee attempts, 96 in
    // all, the 49th one period after the first.
    f.stop_at(2400 + c.window_start + 60);
    ASSERT_TRUE(f.run().ok());

    std::vector<double> devfee_attempts;
    for (const auto& call : f.device->calls_of(DeviceCall::Submit)) {
      if (call.lane == Lane::Devfee) devfee_attempts.push_back(seconds(call.at));
    }
    ASSERT_EQ(devfee_attempts.size(), 96u) << c.position;
    EXPECT_DOUBLE_EQ(devfee_attempts.front(), c.window_start);
    EXPECT_DOUBLE_EQ(devfee_attempts[47], c.window_start + 47);
    EXPECT_DOUBLE_EQ(devfee_attempts[48], c.window_start + 2400);
    // Each lane is set up once; later switches only re-activate it.
    EXPECT_EQ(f.device->calls_of(DeviceCall::Setup).size(), 2u);
    // From 0: fee set-up at 0, user set-up at 48, then activations at 2400 and 2448, 2 in all.
    // From 1800: user set-up at 0, fee set-up at 1800, then activations at 1848, 4200 and 4248.
    EXPECT_EQ(f.device->calls_of(DeviceCall::Activate).size(), c.window_start == 0 ? 2u : 3u);
  }
}

TEST(DeviceLoop, EachLanesProofGoesToItsOwnLoginTaggedWithItsJob) {
  LoopFixture f;
  const auto user_job = make_job("u", 1, 0x1d00ffff);
  const auto devfee_job = make_job("d", 2, 0x1e00abcd);
  f.in.user_slot->publish(user_job);
  f.in.devfee_slot->publish(devfee_job);
  // One hit on each lane: the fee lane's in its window (the first 48 s), the
  // user lane's after it.
  bool found[2] = {false, false};
  f.device->on_submit = [&](std::size_t, Lane lane) -> quarn::Result<void> {
    // The fee window ends at 48 s, so by 50 s both lanes have run.
    if (f.clock.elapsed_seconds() >= 50) f.shutdown->store(true);
    // The lane value indexes a two-flag array, so each lane yields exactly one proof.
    const int index = static_cast<int>(lane);
    if (found[index]) return quarn::ok();
    found[index] = true;
    const auto& job = lane == Lane::User ? user_job : devfee_job;
    PolledProof proof;
    proof.header.assign(job.header.begin(), job.header.end());
    proof.use_override = true;
    proof.nbits_override = job.share_nbits;
    // proof.m marks the lane that produced the proof, so the checks below can tell the two apart.
    proof.proof.m = lane == Lane::User ? 1 : 2;
    std::lock_guard lock(f.device->mutex);
    f.device->poll_script.push_back(PollOutcome::found(proof));
    return quarn::ok();
  };
  ASSERT_TRUE(f.run().ok());
  const auto to_user = f.sent(f.user.second);
  const auto to_devfee = f.sent(f.devfee.second);
  ASSERT_EQ(to_devfee.size(), 1u);
  EXPECT_EQ(to_devfee[0].proof.m, 2u);
  EXPECT_EQ(to_devfee[0].job, devfee_job);
  ASSERT_EQ(to_user.size(), 1u);
  EXPECT_EQ(to_user[0].proof.m, 1u);
  EXPECT_EQ(to_user[0].job, user_job);
}

TEST(DeviceLoop, LaneLinesFollowTheDevfeeLoggingSwitch) {
  for (const bool log_devfee : {true, false}) {
    kel_test::LogCapture log;
    LoopFixture f;
    f.in.log_devfee = log_devfee;
    f.in.user_slot->publish(make_job("u", 1, 0x1d00ffff));
    f.in.devfee_slot->publish(make_job("d", 2, 0x1e00abcd));
    f.stop_at(50);
    ASSERT_TRUE(f.run().ok());
    const auto switching = log.matching("switching");
    const auto activating = log.matching("activating");
    // With logging on, both switches and both activations appear; with it off, only the lines
    // entering the fee lane and activating its job are missing.
    if (log_devfee) {
      EXPECT_EQ(switching, (std::vector<std::string>{
                               "debug|GPU 0: switching none -> devfee (requested=devfee, devfee_job=true)",
                               "debug|GPU 0: switching devfee ->  (requested=, devfee_job=true)"}));
      EXPECT_EQ(activating, (std::vector<std::string>{"debug|GPU 0: activating devfee job id=d share_nbits=0x1e00abcd",
                                                      "debug|GPU 0: activating  job id=u share_nbits=0x1d00ffff"}));
    } else {
      EXPECT_EQ(switching,
                std::vector<std::string>{"debug|GPU 0: switching devfee ->  (requested=, devfee_job=true)"});
      EXPECT_EQ(activating, std::vector<std::string>{"debug|GPU 0: activating  job id=u share_nbits=0x1d00ffff"});
    }
  }
}

TEST(DeviceLoop, NoDevfeeJobIsReportedOnlyBeforeTheFirstAttempt) {
  kel_test::LogCapture log;
  LoopFixture f;
  f.in.log_devfee = true;
  f.in.user_slot->publish(make_job("u", 1));
  // No fee job exists, so the user lane runs through the windows at 0 and 2400 s.
  f.stop_at(2450);  // through a second window
  ASSERT_TRUE(f.run().ok());
  // The notice appears once although two windows pass, and only one switch line is logged.
  EXPECT_EQ(log.count("debug", "GPU 0: devfee window active but no devfee job yet; mining user lane"), 1u);
  EXPECT_EQ(log.matching("switching").size(), 1u);
  for (const auto& call : f.device->calls_of(DeviceCall::Submit)) EXPECT_EQ(call.lane, Lane::User);
}

TEST(DeviceLoop, FoundLinesNeedTheShareLoggingSwitchButProofsAlwaysGo) {
  for (const bool log_shares : {true, false}) {
    kel_test::LogCapture log;
    LoopFixture f;
    f.in.log_shares = log_shares;
    f.in.user_slot->publish(make_job("u", 1));
    PolledProof proof;
    proof.header.assign(76, 1);
    proof.use_override = true;
    proof.nbits_override = 0x1f00ffff;
    f.device->poll_script = {PollOutcome::none(), PollOutcome::found(proof),  // attempt 0: counted, then pending
                             PollOutcome::found(proof), PollOutcome::none(), PollOutcome::none()};  // attempt 1
    // A fresh counter so the found count can be read back below.
    f.in.found = std::make_shared<std::atomic<std::uint64_t>>(0);
    f.stop_at(2);
    ASSERT_TRUE(f.run().ok());
    // Two scripted hits give two proofs and a found count of 2 whatever log_shares says; only the
    // two found lines depend on it, one per kind of hit.
    EXPECT_EQ(f.sent(f.user.second).size(), 2u);
    EXPECT_EQ(f.in.found->load(), 2u);
    EXPECT_EQ(f.in.attempts->load(), 2u);
    EXPECT_EQ(log.count("debug", "GPU 0: found  proof (pending)"), log_shares ? 1u : 0u);
    EXPECT_EQ(log.count("debug", "GPU 0: found  proof (double-buffered)"), log_shares ? 1u : 0u);
  }
}

TEST(DeviceLoop, TheStallHookStopsAttemptsUntilShutdown) {
  LoopFixture f;
  f.in.user_slot->publish(make_job("u", 1));
  // After 3 attempts the loop stops submitting but keeps sleeping; it returns only once a sleep at
  // 100 s raises shutdown, as the elapsed check shows.
  f.in.stall_after_attempts = 3;
  f.clock.on_sleep([&] {
    if (f.clock.elapsed_seconds() >= 100) f.shutdown->store(true);
  });
  ASSERT_TRUE(f.run().ok());
  EXPECT_EQ(f.device->calls_of(DeviceCall::Submit).size(), 3u);
  EXPECT_EQ(f.in.attempts->load(), 3u);
  EXPECT_GE(f.clock.elapsed_seconds(), 100.0);
}

// The card heats up during the second attempt, cools down while paused, and
// mining resumes at 5 °C below the limit; the pause is not an attempt.
TEST(DeviceLoop, PausesAtTheTemperatureLimitAndResumesFiveDegreesBelow) {
  kel_test::LogCapture log;
  LoopFixture f;
  f.in.user_slot->publish(make_job("u", 1));
  auto celsius = std::make_shared<Temperature>(70);
  auto paused = std::make_shared<std::atomic<bool>>(false);
  f.in.temp_limit = 80;
  f.in.temperature = celsius;
  f.in.paused = paused;
  f.in.watch = std::make_shared<AttemptWatch>();
  std::vector<bool> paused_seen;
  // Never stops by time: index 1 heats the card during the second attempt, and index 3 ends the
  // run.
  f.stop_at(1e9, [&](std::size_t index) {
    if (index == 1) celsius->store(82);
    if (index == 3) f.shutdown->store(true);
  });
  f.clock.on_sleep([&] {
    paused_seen.push_back(paused->load());
    const double t = f.clock.elapsed_seconds();
    // The card changes only during sleeps: 76 °C at 20 s is under 80 but above 75, so the pause
    // lasts until 75 °C at 30 s, and the third submit follows within a second.
    if (t >= 30) celsius->store(75);
    else if (t >= 20) celsius->store(76);  // below the limit, not yet 5 °C below
  });
  ASSERT_TRUE(f.run().ok());
  const auto submits = f.device->calls_of(DeviceCall::Submit);
  ASSERT_EQ(submits.size(), 4u);
  EXPECT_LT(seconds(submits[1].at), 20.0);
  EXPECT_GE(seconds(submits[2].at), 30.0);
  EXPECT_LT(seconds(submits[2].at), 31.0);
  EXPECT_EQ(log.count("warning", "GPU 0: 82 °C reached the limit of 80 °C; pausing"), 1u);
  EXPECT_EQ(log.count("info", "GPU 0: 75 °C; resuming"), 1u);
  EXPECT_TRUE(std::find(paused_seen.begin(), paused_seen.end(), true) != paused_seen.end());
  EXPECT_FALSE(paused->load());
  const auto watched = f.in.watch->snapshot();
  // Attempts take 1 s and the pause of about 28 s is not counted, so the median stays under 5 s.
  ASSERT_TRUE(watched.median.has_value());
  EXPECT_LT(*watched.median, 5s);
}

TEST(DeviceLoop, ShutdownEndsATemperaturePause) {
  kel_test::LogCapture log;
  LoopFixture f;
  f.in.user_slot->publish(make_job("u", 1));
  f.in.temp_limit = 80;
  // At 95 °C from the start the loop pauses before the first attempt and the card never cools, so
  // only shutdown at 50 s ends the pause: no submit, no resume line, and under a second's delay.
  f.in.temperature = std::make_shared<Temperature>(95);
  f.clock.on_sleep([&] {
    if (f.clock.elapsed_seconds() >= 50) f.shutdown->store(true);
  });
  ASSERT_TRUE(f.run().ok());
  EXPECT_TRUE(f.device->calls_of(DeviceCall::Submit).empty());
  EXPECT_LT(f.clock.elapsed_seconds(), 51.0);
  EXPECT_EQ(log.count("warning", "GPU 0: 95 °C reached the limit of 80 °C; pausing"), 1u);
  EXPECT_EQ(log.count("info", "GPU 0: 95 °C; resuming"), 0u);
}

TEST(DeviceLoop, AnErrorFromTheDeviceEndsTheLoopWithIt) {
  enum Where { Open, Submit, Poll };
  // An error when opening the device, on a submit or on a poll ends run() with that same error.
  for (const Where where : {Open, Submit, Poll}) {
    LoopFixture f;
    f.in.user_slot->publish(make_job("u", 1));
    if (where == Open) f.device->open_result = quarn::Error("no device");
    if (where == Submit) f.device->on_submit = [](std::size_t, Lane) -> quarn::Result<void> { return quarn::Error("no device"); };
    if (where == Poll) f.device->poll_script.push_back(quarn::Error("no device"));
    const auto result = f.run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "no device");
  }
}

}  // namespace
}  // namespace kel_quarn_miner::engine
