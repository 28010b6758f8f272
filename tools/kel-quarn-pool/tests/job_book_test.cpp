// Jobs per login: rotation, superseded ids, headers and targets.
#include "kel_quarn_pool/serve/job_book.hpp"

#include <kel_quarn_miner/pool/target.hpp>
#include <zk_pow/api/proof_utils.hpp>

#include <gtest/gtest.h>

namespace kel_quarn_pool::serve {
namespace {

using namespace std::chrono_literals;

// The one shape used by every test in this file.
const target::MinerShape kDemo{256, 256, 1024, 256, 16, 16};

// Gives a book with 10 s jobs, starting height 100, six shares a minute, and an optional seed and
// fixed nbits.
JobBook book(std::optional<std::string> seed = std::nullopt, std::optional<std::uint32_t> nbits = std::nullopt) {
  TargetPolicy policy;
  policy.shape = kDemo;
  policy.shares_per_minute = 6;
  policy.share_nbits = nbits;
  return JobBook(JobPlan{10s, std::move(seed), 100}, policy);
}

std::uint32_t nbits_in_header(const Job& job) {
  std::uint32_t v = 0;
  // Reads header bytes 72 to 75 as a little-endian 32-bit value, where the tests expect the share
  // nbits.
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(job.header[72 + i]) << (8 * i);
  return v;
}

TEST(JobBook, AJobLastsItsIntervalThenIsSuperseded) {
  JobBook jobs = book();
  const auto t0 = Clock::now();
  const auto first = jobs.current("alice", t0).value();
  // At 9 s the same job is still returned. At exactly 10 s a new job replaces it, with a new id, a
  // new header and height + 1, and the old id is no longer found.
  EXPECT_EQ(jobs.current("alice", t0 + 9s).value(), first);
  EXPECT_EQ(jobs.find("alice", first->job().job_id), first);
  const auto second = jobs.current("alice", t0 + 10s).value();
  EXPECT_NE(second->job().job_id, first->job().job_id);
  EXPECT_NE(second->job().header, first->job().header);
  EXPECT_EQ(second->job().height, first->job().height + 1);
  EXPECT_EQ(jobs.find("alice", first->job().job_id), nullptr);
  EXPECT_EQ(jobs.find("alice", second->job().job_id), second);
}

TEST(JobBook, LoginsHaveTheirOwnJobs) {
  JobBook jobs = book();
  const auto t0 = Clock::now();
  const auto a = jobs.current("alice", t0).value();
  const auto b = jobs.current("bob", t0).value();
  EXPECT_NE(a->job().job_id, b->job().job_id);
  // Each login starts at the plan's height of 100, independently of the others.
  EXPECT_EQ(a->job().height, 100u);
  EXPECT_EQ(b->job().height, 100u);
  EXPECT_EQ(jobs.find("bob", a->job().job_id), nullptr);
}

TEST(JobBook, TheHeaderCarriesTheShareTargetsCompactForm) {
  JobBook jobs = book();
  const Job job = jobs.current("alice", Clock::now()).value()->job();
  // The header's nbits, the big-endian target's compact form and the target decoded from nbits
  // must all agree.
  EXPECT_EQ(nbits_in_header(job), job.share_nbits);
  EXPECT_EQ(kel_quarn_miner::pool::target_be_to_nbits(job.target_be).value(), job.share_nbits);
  EXPECT_EQ(zk_pow::api::u256_from_be_bytes(job.target_be),
            zk_pow::api::proof_utils::nbits_to_difficulty(job.share_nbits));
}

TEST(JobBook, ASeedGivesEveryRunTheSameHeaders) {
  JobBook one = book("demo");
  JobBook two = book("demo");
  JobBook other = book("other");
  const auto t0 = Clock::now();
  const Job a1 = one.current("alice", t0).value()->job();
  const Job a2 = two.current("alice", t0).value()->job();
  EXPECT_EQ(a1.header, a2.header);
  // Headers repeat only for the same seed, login and job slot; changing any one of them gives a
  // different header.
  EXPECT_NE(one.current("bob", t0).value()->job().header, a1.header);
  EXPECT_NE(other.current("alice", t0).value()->job().header, a1.header);
  EXPECT_NE(one.current("alice", t0 + 10s).value()->job().header, a1.header);
}

TEST(JobBook, AFixedTargetIsUsedAsGiven) {
  JobBook jobs = book(std::nullopt, 0x1f00ffff);
  EXPECT_EQ(jobs.current("alice", Clock::now()).value()->job().share_nbits, 0x1f00ffffu);
}

TEST(JobBook, AReportedHashRateFarFromTheAssumedOneReplacesTheJobAtOnce) {
  JobBook jobs = book();
  const auto t0 = Clock::now();
  const auto first = jobs.current("alice", t0).value();  // assumes one attempt per second
  // A report 1.5 times the assumed rate keeps the job. At 10 times, the job is replaced with a
  // target between 1/12 and 1/8 of the old one, and a later report of 11 times, near the measured
  // rate, keeps the new job.
  jobs.report_hashrate("alice", 1.5 * kDemo.attempt_work());
  EXPECT_EQ(jobs.current("alice", t0 + 1s).value(), first);
  jobs.report_hashrate("alice", 10 * kDemo.attempt_work());
  const auto second = jobs.current("alice", t0 + 1s).value();
  ASSERT_NE(second, first);
  const auto assumed = zk_pow::api::u256_from_be_bytes(first->job().target_be);
  const auto measured = zk_pow::api::u256_from_be_bytes(second->job().target_be);
  EXPECT_LT(measured, assumed / 8);
  EXPECT_GT(measured, assumed / 12);
  jobs.report_hashrate("alice", 11 * kDemo.attempt_work());
  EXPECT_EQ(jobs.current("alice", t0 + 2s).value(), second);
}

TEST(JobBook, SharesFarFasterThanWantedReplaceTheJobAtOnce) {
  JobBook jobs = book();  // 6 shares per minute at an assumed attempt per second
  const auto t0 = Clock::now();
  const auto first = jobs.current("alice", t0).value();
  // Eleven shares leave the job in place, and the twelfth causes the replacement.
  for (int i = 0; i < 11; ++i) jobs.share_accepted("alice", first->job().job_id, t0 + 2s);
  EXPECT_EQ(jobs.current("alice", t0 + 2s).value(), first);
  jobs.share_accepted("alice", first->job().job_id, t0 + 2s);
  jobs.share_accepted("alice", "another job", t0 + 2s);
  const auto second = jobs.current("alice", t0 + 2s).value();
  ASSERT_NE(second, first);
  // Twelve shares in two seconds, sixty times the wanted rate.
  const auto before = zk_pow::api::u256_from_be_bytes(first->job().target_be);
  const auto after = zk_pow::api::u256_from_be_bytes(second->job().target_be);
  // The new target must be more than 20 times smaller.
  EXPECT_LT(after, before / 20);
}

TEST(JobBook, AFixedAttemptRateIgnoresReports) {
  TargetPolicy policy;
  policy.shape = kDemo;
  // With a fixed rate of 3 attempts per second, even a report of 100 times the attempt work leaves
  // the job unchanged.
  policy.attempts_per_second = 3;
  JobBook jobs(JobPlan{10s, std::nullopt, 1}, policy);
  const auto t0 = Clock::now();
  const auto first = jobs.current("alice", t0).value();
  jobs.report_hashrate("alice", 100 * kDemo.attempt_work());
  EXPECT_EQ(jobs.current("alice", t0 + 1s).value(), first);
}

TEST(JobRecord, ASharesSecondArrivalIsADuplicate) {
  JobRecord record(Job{});
  // A share is a 32-byte value plus a number; the same pair again is a duplicate, and a different
  // number makes a new share.
  const ShareId share{zk_pow::api::Bytes32{1}, 7};
  EXPECT_TRUE(record.add_accepted(share));
  EXPECT_FALSE(record.add_accepted(share));
  EXPECT_TRUE(record.add_accepted({zk_pow::api::Bytes32{1}, 8}));
}

}  // namespace
}  // namespace kel_quarn_pool::serve
