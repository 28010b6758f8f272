/*
 * Checks the debug text of pool records, produced both by debug_string and by fmt formatting.
 * Plain cases print their name, Other and NotSent quote their text with escapes, and Compression
 * prints its level in a struct-like form. SubmitOutcome is also checked through its kind,
 * acceptance and reject-reason accessors.
 */
#include "kel_quarn_miner/pool/pool.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kel_quarn_miner::pool {
namespace {

TEST(PoolRecords, RejectReasonDebugForm) {
  const std::pair<RejectReason, std::string> cases[] = {
      {RejectReason::stale_job(), "StaleJob"},
      {RejectReason::duplicate(), "Duplicate"},
      {RejectReason::low_difficulty(), "LowDifficulty"},
      {RejectReason::unauthorized(), "Unauthorized"},
      {RejectReason::other("bad proof"), R"(Other("bad proof"))"},
      {RejectReason::other(""), R"(Other(""))"},
      {RejectReason::other("say \"no\"\\ then\n\ttab\r\x01"),
       R"(Other("say \"no\"\\ then\n\ttab\r\u{1}"))"},
      {RejectReason::other("h\xc3\xa4sh"), "Other(\"h\xc3\xa4sh\")"},
  };
  // Each case goes through both debug_string and fmt, so the two forms cannot drift apart.
  for (const auto& [reason, expected] : cases) {
    EXPECT_EQ(debug_string(reason), expected);
    EXPECT_EQ(fmt::format("{}", reason), expected);
  }
}

TEST(PoolRecords, SubmitOutcomeDebugForm) {
  EXPECT_EQ(fmt::format("{}", SubmitOutcome::accepted()), "Accepted");
  EXPECT_EQ(fmt::format("{}", SubmitOutcome::rejected(RejectReason::other("x"))), R"(Rejected(Other("x")))");
  EXPECT_TRUE(SubmitOutcome::accepted().is_accepted());
  auto rejected = SubmitOutcome::rejected(RejectReason::duplicate());
  ASSERT_FALSE(rejected.is_accepted());
  // Compares with ==, so RejectReason must support equality.
  EXPECT_EQ(rejected.reject_reason(), RejectReason::duplicate());
  auto unsent = SubmitOutcome::not_sent("gzip \"level\"");
  EXPECT_EQ(fmt::format("{}", unsent), R"(NotSent("gzip \"level\""))");
  EXPECT_EQ(unsent.kind(), SubmitOutcome::Kind::NotSent);
  EXPECT_FALSE(unsent.is_accepted());
}

TEST(PoolRecords, CompressionAndWireFormatDebugForms) {
  EXPECT_EQ(fmt::format("{}", Compression::none()), "None");
  EXPECT_EQ(fmt::format("{}", Compression::zstd(3)), "Zstd { level: 3 }");
  // A negative zstd level is printed as it is, sign included.
  EXPECT_EQ(fmt::format("{}", Compression::zstd(-5)), "Zstd { level: -5 }");
  EXPECT_EQ(fmt::format("{}", Compression::gzip(6)), "Gzip { level: 6 }");
  EXPECT_EQ(fmt::format("{}", ProofWireFormat::LegacyDense), "LegacyDense");
  EXPECT_EQ(fmt::format("{}", ProofWireFormat::Official), "Official");
}

}  // namespace
}  // namespace kel_quarn_miner::pool
