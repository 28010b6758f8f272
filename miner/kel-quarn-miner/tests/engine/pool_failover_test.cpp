// Failover pools on in-process pools with virtual time: the move to the next
// pool after three failures in a row, the stale shares of the pool left, and
// the return to the primary once a probe authorizes.
#include "kel_quarn_miner/engine/pool_io.hpp"

#include "support/clocks.hpp"
#include "support/fake_pool.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace kel_quarn_miner::engine {
namespace {

using namespace std::chrono_literals;
using kel_test::make_job;

struct TwoPools {
  kel_test::ManualClock clock;
  std::shared_ptr<kel_test::FakePool> primary = std::make_shared<kel_test::FakePool>();
  std::shared_ptr<kel_test::FakePool> backup = std::make_shared<kel_test::FakePool>();
  std::pair<ProofSender, ProofReceiver> channel = ProofChannel::open();
  PoolIoInputs in;

  TwoPools() {
    primary->clock = &clock;
    backup->clock = &clock;
    in.label = "";
    in.factory = kel_test::factory_of(primary);
    in.failover = {kel_test::factory_of(backup)};
    in.selector = std::make_shared<PoolSelector>(std::vector<std::string>{"primary:1", "backup:2"});
    in.leads_failover = true;
    in.probe_interval = 1s;
    in.slot = std::make_shared<JobSlot>();
    in.proofs = std::make_shared<ProofReceiver>(std::move(channel.second));
    in.accepted = std::make_shared<std::atomic<std::uint64_t>>(0);
    in.hashrate = std::make_shared<SharedHashrate>();
    in.shutdown = std::make_shared<std::atomic<bool>>(false);
    in.status = std::make_shared<LoginStatus>();
  }
  void stop_when_idle(kel_test::FakePool& pool) {
    pool.on_idle = [flag = in.shutdown] { flag->store(true); };
  }
  void send_proof(const pool::Job& job, std::uint64_t tag = 0) {
    pool::PlainProof proof;
    proof.m = tag;
    channel.first.send(FoundProof{proof, job, clock.now()});
  }
};

TEST(PoolFailover, ThreeFailuresInARowMoveBothLoginsToTheNextPoolAndItsSharesAreStale) {
  kel_test::LogCapture log;
  TwoPools f;
  for (int i = 0; i < 3; ++i) f.primary->connect_script.push_back(quarn::Error("connection refused"));
  f.backup->events = {make_job("B", 2)};
  f.stop_when_idle(*f.backup);
  f.send_proof(make_job("A", 1), 1);  // found for the primary's job, queued while it is down
  run_pool_io(f.in, f.clock);

  EXPECT_EQ(f.primary->connects, 3);
  EXPECT_EQ(f.backup->connects, 1);
  EXPECT_EQ(f.in.selector->current(), 1u);
  EXPECT_EQ(log.count("warning", " pool primary:1 failed 3 times in a row; both logins move to pool backup:2"), 1u);
  EXPECT_EQ(log.count("warning", " Discarding 1 queued share(s) for stale jobs (their pool primary:1 was left)"), 1u);
  EXPECT_EQ(f.in.status->stale.load(), 1u);  // observers see the drop as stale
  EXPECT_TRUE(f.backup->submitted.empty());
  EXPECT_EQ(f.in.slot->read(), make_job("B", 2));
  // The move itself waits for nothing: the backup is tried right after the
  // third failure's delay-free decision.
  EXPECT_EQ(f.backup->connect_times[0], f.primary->connect_times[2]);
}

TEST(PoolFailover, AShareWhoseSubmitBrokeWithThePoolIsDroppedAsStaleWhenTheLoginsMove) {
  kel_test::LogCapture log;
  TwoPools f;
  f.primary->events = {make_job("A", 1)};
  f.primary->submit_script.push_back(quarn::Error("pool connection closed"));  // killed mid-submit
  f.primary->connect_script = {quarn::ok(), quarn::Error("connection refused"), quarn::Error("connection refused")};
  f.backup->events = {make_job("B", 2)};
  f.stop_when_idle(*f.backup);
  f.send_proof(make_job("A", 1), 3);
  run_pool_io(f.in, f.clock);

  // The share was tried once, kept for a retry, and dropped at the move: the
  // primary never came back to take it.
  EXPECT_EQ(f.primary->submitted.size(), 1u);
  EXPECT_TRUE(f.backup->submitted.empty());
  EXPECT_EQ(log.count("error", " submit error: pool connection closed; reconnecting"), 1u);
  EXPECT_EQ(log.count("warning", " pool primary:1 failed 3 times in a row; both logins move to pool backup:2"), 1u);
  EXPECT_EQ(log.count("warning", " Discarding 1 queued share(s) for stale jobs (their pool primary:1 was left)"), 1u);
  EXPECT_EQ(f.in.slot->read(), make_job("B", 2));
}

TEST(PoolFailover, TheFollowerMovesWithTheLeaderAndDropsTheOldPoolsShares) {
  kel_test::LogCapture log;
  TwoPools f;
  f.in.label = "devfee";
  f.in.leads_failover = false;
  f.primary->events = {make_job("A", 1)};
  // The leader moves while this login mines the primary's job A.
  f.primary->on_idle = [&] { f.in.selector->move_to(1); };
  // A share for A arrives once this login is on the backup, which has not
  // announced a job yet; then the test ends.
  int idles = 0;
  f.backup->on_idle = [&] {
    if (++idles == 1) {
      f.send_proof(make_job("A", 1), 7);
    } else {
      f.in.shutdown->store(true);
    }
  };
  run_pool_io(f.in, f.clock);
  EXPECT_EQ(f.backup->connects, 1);
  EXPECT_TRUE(f.backup->submitted.empty());
  EXPECT_TRUE(f.primary->submitted.empty());
  EXPECT_EQ(log.count("warning", "devfee Discarding share for stale job A (its pool primary:1 was left)"), 1u);
  EXPECT_EQ(f.in.status->stale.load(), 1u);
  EXPECT_EQ(log.matching("failed 3 times").size(), 0u);  // only the leader says so
}

TEST(PoolFailover, TheLeaderReturnsToThePrimaryWhenAProbeAuthorizes) {
  kel_test::LogCapture log;
  TwoPools f;
  f.in.selector->move_to(1);  // on the backup since an earlier failure
  f.backup->events = {make_job("B", 2)};
  f.primary->connect_script.push_back(quarn::Error("still down"));  // the first probe
  f.primary->events = {make_job("A", 1)};
  f.stop_when_idle(*f.primary);
  f.send_proof(make_job("B", 2), 5);  // for the backup's job: submitted there before leaving
  run_pool_io(f.in, f.clock);

  ASSERT_EQ(f.backup->submitted.size(), 1u);
  EXPECT_EQ(f.backup->submitted[0].proof.m, 5u);
  // Probes 1 s apart: the first fails, the second authorizes, then the session.
  ASSERT_EQ(f.primary->connects, 3);
  EXPECT_GE(f.primary->connect_times[1] - f.primary->connect_times[0], 1s);
  EXPECT_EQ(f.in.selector->current(), 0u);
  EXPECT_EQ(log.count("warning", " primary pool primary:1 authorizes again; returning to it from backup:2"), 1u);
  EXPECT_EQ(f.in.slot->read(), make_job("A", 1));
}

}  // namespace
}  // namespace kel_quarn_miner::engine
