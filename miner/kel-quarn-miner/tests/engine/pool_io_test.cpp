/*
 * Tests one pool login of run_pool_io against an in-process fake pool on a manual clock, so every
 * wait moves virtual time instead of sleeping. Each test scripts the fake pool's connection
 * results, events and submit answers, and queues proofs through the channel's sender. It then runs
 * the login on the test thread until the shutdown flag is set. Afterwards it checks what the pool
 * saw (submits, connects and their times, keepalives), the job slot, the counters and the captured
 * log lines. drain_proof_rx and PendingQueue are also tested on their own for the queue's size
 * limit.
 */
#include "kel_quarn_miner/engine/pool_io.hpp"

#include "support/clocks.hpp"
#include "support/fake_pool.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace kel_quarn_miner::engine {
namespace {

using namespace std::chrono_literals;
using kel_test::make_job;

// One pool login driven on the test thread with virtual time; the session
// ends (shutdown) once the pool's script of events has run out.
struct PoolIoFixture {
  kel_test::ManualClock clock;
  std::shared_ptr<kel_test::FakePool> pool = std::make_shared<kel_test::FakePool>();
  // The test keeps the sender half (channel.first) to queue proofs; the constructor moves the
  // receiver half into in.proofs, so channel.second must not be used after that.
  std::pair<ProofSender, ProofReceiver> channel = ProofChannel::open();
  PoolIoInputs in;

  explicit PoolIoFixture(std::string label = "") {
    pool->clock = &clock;
    in.hashrate_fraction = 0.98;
    in.label = std::move(label);
    in.factory = kel_test::factory_of(pool);
    in.slot = std::make_shared<JobSlot>();
    in.proofs = std::make_shared<ProofReceiver>(std::move(channel.second));
    in.accepted = std::make_shared<std::atomic<std::uint64_t>>(0);
    in.hashrate = std::make_shared<SharedHashrate>();
    in.shutdown = std::make_shared<std::atomic<bool>>(false);
    // Installed last because the hook captures in.shutdown, which must already exist; tests that
    // need a longer or different run replace pool->on_idle.
    stop_when_idle();
  }
  // Stops at the first idle wait once every scripted submit answer is used.
  void stop_when_idle() {
    // Captures the raw pool pointer rather than the shared_ptr, so the hook stored inside the pool
    // does not keep its own pool alive.
    pool->on_idle = [flag = in.shutdown, p = pool.get()] {
      // next_event calls the idle hook after releasing this mutex, so locking here cannot
      // deadlock; the lock is needed because submit() pops submit_script under the same mutex.
      std::lock_guard lock(p->mutex);
      if (p->submit_script.empty()) flag->store(true);
    };
  }
  void send_proof(const pool::Job& job, std::uint64_t tag = 0) {
    pool::PlainProof proof;
    // The tag is only a marker: tests read it back from pool->submitted to tell shares apart and
    // check their order.
    proof.m = tag;
    channel.first.send(FoundProof{proof, job, clock.now()});
  }
  // Runs on the calling thread and returns once the login notices the shutdown flag.
  void run() { run_pool_io(in, clock); }
};

// Events are a, a repeated, a with a new height and a with new share_nbits. Only two "New job"
// lines are expected, both with height 7: so a repeat or a height-only change logs nothing. The
// slot still ends holding the last job.
TEST(PoolIo, PublishesOnlyJobsThatAskForNewWork) {
  kel_test::LogCapture log;
  PoolIoFixture f;
  const auto a = make_job("a", 1, 0x1d00ffff, 7);
  auto a_new_height = a;
  a_new_height.height = 8;
  auto a_new_nbits = a;
  a_new_nbits.share_nbits = 0x1c00ffff;
  f.pool->events = {a, a, a_new_height, a_new_nbits};
  f.run();
  EXPECT_EQ(f.in.slot->read(), a_new_nbits);
  EXPECT_EQ(log.matching("New job").size(), 2u);
  // With an empty label the messages begin with a space, as the label is written first; the devfee
  // tests show "devfee " in the same place.
  EXPECT_EQ(log.count("info", " New job: id=a height=Some(7) share_nbits=0x1d00ffff"), 1u);
  EXPECT_EQ(log.count("info", " New job: id=a height=Some(7) share_nbits=0x1c00ffff"), 1u);
}

// B has header byte 1, like proof A's job, so that share is re-tagged and submitted under B. The
// "old" job has header byte 2, which the current job no longer matches, so it is discarded without
// a submit.
TEST(PoolIo, SubmitsWithTheSlotsJobForTheSameHeaderAndDiscardsStaleOnes) {
  kel_test::LogCapture log;
  PoolIoFixture f;
  f.pool->events = {make_job("B", 1, 0x1e00ffff, 9)};
  f.send_proof(make_job("A", 1), 1);  // same header, re-announced as B
  f.send_proof(make_job("old", 2), 2);  // the pool has moved on from this header
  f.run();

  ASSERT_EQ(f.pool->submitted.size(), 1u);
  EXPECT_EQ(f.pool->submitted[0].job, make_job("B", 1, 0x1e00ffff, 9));
  EXPECT_EQ(f.pool->submitted[0].proof.m, 1u);
  EXPECT_EQ(log.count("debug", " Re-tagging share: job A -> B (same header)"), 1u);
  EXPECT_EQ(log.count("warning", " Discarding share for stale job old (header changed)"), 1u);
  EXPECT_EQ(f.in.accepted->load(), 1u);
  EXPECT_EQ(log.count("info", " Share accepted (queued 0.00s + upload 0.00s)"), 1u);
}

// With a total of 1000 H/s and a fraction of 0.02, the share carries 1000 × 0.02 = 20 H/s when
// report_hashrate is set, and no hashrate when it is not.
TEST(PoolIo, ReportsTheLoginsShareOfTheHashRateOnlyWhenAsked) {
  for (const bool report : {true, false}) {
    PoolIoFixture f("devfee");
    f.in.report_hashrate = report;
    f.in.hashrate_fraction = 0.02;
    f.in.hashrate->write(1000.0);
    f.send_proof(make_job("j", 1));
    f.run();
    ASSERT_EQ(f.pool->submitted.size(), 1u);
    EXPECT_EQ(f.pool->submitted[0].hashrate, report ? std::optional<double>(20.0) : std::nullopt);
  }
}

// StaleJob and Duplicate log at debug as benign, LowDifficulty and Other at warning. In each case
// the share is submitted once and not retried, and the accepted counter stays 0.
TEST(PoolIo, RejectionsAreLoggedByKindAndNeverCounted) {
  using R = pool::RejectReason;
  const std::tuple<R, const char*, const char*> table[] = {
      {R::stale_job(), "debug", " Share rejected (benign): StaleJob (job j)"},
      {R::duplicate(), "debug", " Share rejected (benign): Duplicate (job j)"},
      {R::low_difficulty(), "warning", " Share rejected: LowDifficulty (job j)"},
      {R::other("bad"), "warning", " Share rejected: Other(\"bad\") (job j)"},
  };
  for (const auto& [reason, level, line] : table) {
    // A fresh capture and fixture per row keep log counts and pool state from carrying across
    // rows.
    kel_test::LogCapture log;
    PoolIoFixture f;
    f.pool->submit_script.push_back(pool::SubmitOutcome::rejected(reason));
    f.send_proof(make_job("j", 1));
    f.run();
    EXPECT_EQ(log.count(level, line), 1u) << line;
    EXPECT_EQ(f.in.accepted->load(), 0u);
    EXPECT_EQ(f.pool->submitted.size(), 1u);
  }
}

// The first connect is refused and waits 5 s. Then three sessions each end with a "broken pipe" on
// the same share, which is dropped after the third. A fifth session idles until shutdown: 5
// connects, 3 submits, and 4 authorized connects (5 minus the refused one).
TEST(PoolIo, AShareIsTriedThreeTimesAcrossReconnectionsThenDropped) {
  kel_test::LogCapture log;
  PoolIoFixture f("devfee");
  f.pool->connect_script.push_back(quarn::Error("connection refused"));
  for (int i = 0; i < 3; ++i) f.pool->submit_script.push_back(quarn::Error("broken pipe"));
  f.send_proof(make_job("j", 1));
  f.run();

  EXPECT_EQ(f.pool->submitted.size(), 3u);
  EXPECT_EQ(f.pool->connects, 5);  // one refused, three sessions ending in a submit error, the last one idle
  EXPECT_EQ(log.count("error", "devfee pool connect/authorize failed: connection refused; retrying in 5s"), 1u);
  EXPECT_EQ(log.count("error", "devfee submit error: broken pipe; reconnecting"), 3u);
  EXPECT_EQ(log.count("warning", "devfee Dropping share for job j after 3 submit network error(s)"), 1u);
  EXPECT_EQ(log.count("debug", "pool-io-devfee: authorized; single connection for jobs + submits"), 4u);
  EXPECT_GE(f.clock.elapsed_seconds(), 5.0);  // the refused connection waited before retrying
}

// One scripted broken pipe: share 1 fails, and after the reconnect it is sent again ahead of 2 and
// 3. This gives the order 1, 1, 2, 3 and three accepted shares.
TEST(PoolIo, SharesGoOldestFirstAndARetryKeepsItsPlaceAtTheFront) {
  PoolIoFixture f;
  f.pool->submit_script.push_back(quarn::Error("broken pipe"));
  for (std::uint64_t tag = 1; tag <= 3; ++tag) f.send_proof(make_job("j", 1), tag);
  f.run();
  std::vector<std::uint64_t> order;
  for (const auto& share : f.pool->submitted) order.push_back(share.proof.m);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 1, 2, 3}));
  EXPECT_EQ(f.in.accepted->load(), 3u);
}

// Seconds since the clock's start at which the pool saw each connection attempt.
std::vector<double> connect_seconds(const kel_test::FakePool& pool) {
  std::vector<double> at;
  // ManualClock starts at a default time_point, the epoch, so time_since_epoch is the elapsed
  // virtual time.
  for (const auto& t : pool.connect_times) at.push_back(std::chrono::duration<double>(t.time_since_epoch()).count());
  return at;
}

// Connect 1 at t=0 reads "eof" at once and waits the 5 s delay, so connect 2 comes at 5. The hook
// injects "stalled" only after that session has run past 11 s, longer than the delay. So connect 3
// follows without a wait, near 11.2.
TEST(PoolIo, AttemptsFollowingAFailureComeNoSoonerThanTheDelayAfterThePreviousOne) {
  kel_test::LogCapture log;
  PoolIoFixture f("devfee");
  // A session that fails at once (t=0) waits out the delay; one that lasted
  // longer than the delay (t=5 to about 11) reconnects at once.
  f.pool->events = {quarn::Error("eof")};
  f.pool->on_idle = [&] {
    std::lock_guard lock(f.pool->mutex);
    // Pushes "stalled" only while no event is pending and only during the second session, so the
    // session ends once.
    if (f.pool->connects == 2 && f.clock.elapsed_seconds() >= 11.0 && f.pool->events.empty()) {
      f.pool->events.push_back(quarn::Error("stalled"));
    } else if (f.pool->connects == 3) {
      f.in.shutdown->store(true);
    }
  };
  f.run();
  const auto at = connect_seconds(*f.pool);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_DOUBLE_EQ(at[0], 0.0);
  EXPECT_DOUBLE_EQ(at[1], 5.0);
  EXPECT_NEAR(at[2], 11.2, 0.21);
  EXPECT_EQ(log.count("error", "devfee pool read error: eof; reconnecting"), 1u);
  EXPECT_EQ(log.count("error", "devfee pool read error: stalled; reconnecting"), 1u);
}

// Four sessions end right after connecting (three on a read reset, one on the submit reset), and
// one connect is refused. The sixth session idles until shutdown. Each of the six attempts must
// come at least 5 s after the previous one.
TEST(PoolIo, APoolThatDropsEverySessionAtOnceSeesOneAttemptPerDelay) {
  // Read and submit failures right after connecting, and a refused
  // connection: never two attempts within 5 s.
  PoolIoFixture f;
  for (int i = 0; i < 3; ++i) f.pool->events.push_back(quarn::Error("reset"));
  f.pool->connect_script = {quarn::ok(), quarn::ok(), quarn::ok(), quarn::Error("refused"), quarn::ok()};
  f.pool->submit_script.push_back(quarn::Error("reset"));
  f.send_proof(make_job("j", 1));
  f.run();
  const auto at = connect_seconds(*f.pool);
  ASSERT_EQ(at.size(), 6u);
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 5.0) << i;
}

// A not_sent answer means the share was never sent. It is dropped with one warning, with no retry
// and no reconnect. The next share goes over the same connection (connects stays 1) and is
// accepted.
TEST(PoolIo, AShareThatCannotBeEncodedIsDroppedWithOneWarningAndTheConnectionStays) {
  kel_test::LogCapture log;
  PoolIoFixture f("devfee");
  f.pool->submit_script.push_back(
      pool::SubmitOutcome::not_sent("legacy dense proof wire format cannot encode MoE proofs"));
  f.send_proof(make_job("moe", 1), 1);
  f.send_proof(make_job("next", 1), 2);
  f.run();
  ASSERT_EQ(f.pool->submitted.size(), 2u);  // once each: no retry of the first
  EXPECT_EQ(f.pool->submitted[1].proof.m, 2u);
  EXPECT_EQ(f.pool->connects, 1);
  EXPECT_EQ(f.in.accepted->load(), 1u);
  // Only the drop warning mentions "moe": no retry or second message for that share.
  EXPECT_EQ(log.matching("moe").size(), 1u);
  EXPECT_EQ(log.count("warning",
                      "devfee Dropping share for job moe: it cannot be encoded: legacy dense proof wire format cannot "
                      "encode MoE proofs"),
            1u);
}

// 1025 proofs go into a queue holding 1024. The oldest, j0, is pushed out with one warning,
// leaving j1 at the front and j1024 at the back.
TEST(PoolIo, TheQueueKeepsTheNewest1024Proofs) {
  kel_test::LogCapture log;
  auto [tx, rx] = ProofChannel::open();
  for (int i = 0; i < 1025; ++i) tx.send(FoundProof{{}, make_job("j" + std::to_string(i), 1), {}});
  PendingQueue queue;
  drain_proof_rx("", rx, queue);
  ASSERT_EQ(queue.size(), 1024u);
  EXPECT_EQ(queue.front().job.job_id, "j1");
  EXPECT_EQ(queue.back().job.job_id, "j1024");
  EXPECT_EQ(log.count("warning", " Dropping pending share for job j0: queue full (1024)"), 1u);
}

// Proof 1 meets LowDifficulty and proof 2 meets StaleJob. Proof 3 meets three broken pipes and is
// dropped. Proof 4's header differs from B's, so it is stale and never submitted. Proof 5 then
// gets the default accepted answer.
TEST(PoolIo, TheLoginStatusCountsEveryOutcomeForObservers) {
  kel_test::LogCapture log;
  PoolIoFixture f;
  auto status = std::make_shared<LoginStatus>();
  f.in.status = status;
  f.pool->events = {make_job("B", 1)};
  f.pool->submit_script = {pool::SubmitOutcome::rejected(pool::RejectReason::low_difficulty()),
                           pool::SubmitOutcome::rejected(pool::RejectReason::stale_job()),
                           quarn::Error("broken pipe"), quarn::Error("broken pipe"), quarn::Error("broken pipe")};
  f.send_proof(make_job("B", 1), 1);
  f.send_proof(make_job("B", 1), 2);
  f.send_proof(make_job("B", 1), 3);     // three network errors: dropped
  f.send_proof(make_job("old", 2), 4);   // another header: stale
  f.send_proof(make_job("B", 1), 5);     // accepted
  f.run();

  using K = pool::RejectReason::Kind;
  EXPECT_EQ(status->rejected[static_cast<std::size_t>(K::LowDifficulty)].load(), 1u);
  EXPECT_EQ(status->rejected[static_cast<std::size_t>(K::StaleJob)].load(), 1u);
  EXPECT_EQ(status->rejected[static_cast<std::size_t>(K::Duplicate)].load(), 0u);
  EXPECT_EQ(status->dropped.load(), 1u);
  EXPECT_EQ(status->stale.load(), 1u);
  EXPECT_EQ(f.in.accepted->load(), 1u);
  EXPECT_EQ(status->last_reply_us.load(), 0);  // the fake pool answers in no virtual time
  EXPECT_NE(status->connected_at_ns.load(), 0);
  EXPECT_FALSE(status->connected.load());  // the session ended with the shutdown

  // A proof pushed out of the full queue counts as dropped too.
  auto [tx, rx] = ProofChannel::open();
  // 1026 proofs into 1024 places push out two. Each counts in the dropped counter of the
  // LoginStatus passed as the fourth argument.
  for (int i = 0; i < 1026; ++i) tx.send(FoundProof{{}, make_job("q", 1), {}});
  PendingQueue queue;
  LoginStatus full;
  drain_proof_rx("", rx, queue, &full);
  EXPECT_EQ(full.dropped.load(), 2u);
}

// A 35 s interval counts from the last activity. So the job near 20 s pushes the first keepalive
// to about 55 s, then about 90 and 125, and the run stops at 130: three keepalives. With no
// interval the client reports nullopt and none are sent.
TEST(PoolIo, KeepaliveFollowsTheLastActivityWhenConfigured) {
  for (const bool configured : {true, false}) {
    PoolIoFixture f;
    if (configured) f.pool->keepalive_interval = 35s;
    // A job at 20 s pushes the first keepalive to 55 s; then every 35 s.
    f.pool->on_idle = [&] {
      if (f.clock.elapsed_seconds() >= 19.99 && f.clock.elapsed_seconds() < 20.19) {
        // next_event reads events under this mutex; the hook runs after next_event released it, so
        // taking it here is safe from deadlock.
        std::lock_guard lock(f.pool->mutex);
        f.pool->events.push_back(make_job("a", 1));
      }
      if (f.clock.elapsed_seconds() >= 130.0) f.in.shutdown->store(true);
    };
    f.run();
    std::vector<double> at;
    for (const auto& t : f.pool->keepalives) at.push_back(std::chrono::duration<double>(t.time_since_epoch()).count());
    if (!configured) {
      EXPECT_TRUE(at.empty());
      continue;
    }
    ASSERT_EQ(at.size(), 3u);
    EXPECT_NEAR(at[0], 55.2, 0.25);
    EXPECT_NEAR(at[1] - at[0], 35.0, 0.25);
    EXPECT_NEAR(at[2] - at[1], 35.0, 0.25);
  }
}

}  // namespace
}  // namespace kel_quarn_miner::engine
