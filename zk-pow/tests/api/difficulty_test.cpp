/*
 * Tests the expansion of compact nbits, the big- and little-endian conversions of U256, and
 * extract_difficulty_bound. That bound multiplies the target by h*w*k, with k rounded down to
 * whole noise-rank intervals. On overflow it saturates to 2^256-1 and logs one line. The fixture
 * captures that logger's output so each test can check exactly what was logged.
 */
#include "zk_pow/api/proof_utils.hpp"
#include "zk_pow/api/sanity_checks.hpp"

#include <quarn/log.hpp>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace zk_pow::api {
namespace {

using proof_utils::nbits_to_difficulty;
using sanity_checks::extract_difficulty_bound;

// Prefixes "0x" so U256 parses the digits as hexadecimal.
U256 hex(const char* digits) { return U256(std::string("0x") + digits); }

TEST(NbitsToDifficulty, ExpandsCompactForm) {
  // The low 23 bits are shifted by 8*(exponent-3). For example, 0x04123456 gives 0x123456<<8 =
  // 0x12345600, and 0x01123456 gives 0x123456>>16 = 0x12.
  const std::pair<std::uint32_t, U256> cases[] = {
      {0x1d00ffff, U256(0xffff) << 208},
      {0x01123456, 0x12},
      {0x02123456, 0x1234},
      {0x03123456, 0x123456},
      {0x04123456, 0x12345600},
      {0x01003456, 0},            // mantissa shifted out
      {0x04923456, 0},            // sign bit
      {0x1d800000, 0},            // sign bit alone
      {0x00123456, 0},            // exponent 0
      {0x1d000000, 0},            // mantissa 0
      {0x23123456, 0},            // exponent 35
      {0x22123456, U256(0x56) << 248},  // exponent 34: only the low mantissa byte survives
      {0x21123456, U256(0x3456) << 240},  // exponent 33: the top mantissa byte is lost
      {0x2100ffff, hex("ffff") << 240},
  };
  for (const auto& [nbits, expected] : cases) {
    EXPECT_EQ(nbits_to_difficulty(nbits), expected) << std::hex << nbits;
  }
  // 0xffff<<208 prints as "ffff" followed by 208/4 = 52 zeros, with no leading zeros.
  EXPECT_EQ(u256_to_hex(nbits_to_difficulty(0x1d00ffff)), "ffff" + std::string(52, '0'));
}

TEST(U256Bytes, EndianFormsRoundTrip) {
  Bytes32 be{};
  // Big-endian bytes 1..32 put 1 in the top byte and 32 in the low byte; the little-endian form
  // reverses them.
  for (std::size_t i = 0; i < 32; ++i) be[i] = static_cast<std::uint8_t>(i + 1);
  const U256 v = u256_from_be_bytes(be);
  EXPECT_EQ(v >> 248, 1);
  EXPECT_EQ(v & 0xff, 32);
  EXPECT_EQ(u256_to_be_bytes(v), be);
  Bytes32 le = u256_to_le_bytes(v);
  EXPECT_EQ(le[0], 32);
  EXPECT_EQ(u256_from_le_bytes(le), v);
}

// Both patterns are the ones the tests treat as 16 rows and 16 columns.
MiningConfiguration tile16(std::uint32_t k, std::uint16_t noise_rank) {
  MiningConfiguration c;
  c.rows_pattern = {1, 16, 16, 1, 16, 1};
  c.cols_pattern = {1, 16, 16, 1, 16, 1};
  c.k = k;
  c.noise_rank = noise_rank;
  return c;
}

// Collects what one logger writes while the fixture lives.
class DifficultyBound : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = quarn::log::get("zk_pow::api::sanity_checks");
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink_->set_pattern("%v");
    // The raw "%v" pattern and info level make the captured text exactly the message line.
    // TearDown pops the last sink, which assumes nothing else was appended in between.
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::info);
  }
  void TearDown() override { logger_->sinks().pop_back(); }
  // Flushes so buffered lines are in out_ before it is read.
  std::string logged() { logger_->flush(); return out_.str(); }

  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(DifficultyBound, ScalesTargetByTileWork) {
  // 16·16 tile, k = 16384 + 1000 with rank 1024: the last partial interval does not count.
  const std::uint64_t work = 16 * 16 * 16384;
  // 17384 = 16*1024 + 1000, so only 16384 counts, and the bound is 0xffff·2^208 times 4194304.
  EXPECT_EQ(extract_difficulty_bound(0x1d00ffff, tile16(16384 + 1000, 1024)), (U256(0xffff) << 208) * work);
  // The sign bit makes the target 0, so the bound is 0, without any log line.
  EXPECT_EQ(extract_difficulty_bound(0x1d80ffff, tile16(16384, 1024)), 0);  // target 0
  EXPECT_EQ(logged(), "");
}

TEST_F(DifficultyBound, SaturatesAndLogsOncePerCallWhenTheProductOverflows) {
  const U256 max = ~U256(0);
  // T = 0xffff·2^240, work = 2^22: hardness ⌊(2^256 − 1) / T⌋ = 1.
  EXPECT_EQ(extract_difficulty_bound(0x2100ffff, tile16(16384, 1024)), max);
  EXPECT_EQ(logged(), "Difficulty is too easy: hardness=1 h*w*k=4194304\n");
  // The log is cumulative, so a second call adds a second identical line.
  EXPECT_EQ(extract_difficulty_bound(0x2100ffff, tile16(16384, 1024)), max);
  EXPECT_EQ(logged(), "Difficulty is too easy: hardness=1 h*w*k=4194304\n"
                      "Difficulty is too easy: hardness=1 h*w*k=4194304\n");
}

TEST_F(DifficultyBound, OverflowBoundaryIsExact) {
  const U256 max = ~U256(0);
  // T = 2^248 (nbits 0x20010000). Work 255 still fits below 2^256; work 256 does not.
  MiningConfiguration c = tile16(255, 1);
  // With all-one patterns and rank 1 the work is k itself. nbits 0x20010000 means 0x010000 shifted
  // by 8*29, which is 2^248.
  c.rows_pattern = {1, 1, 1, 1, 1, 1};
  c.cols_pattern = c.rows_pattern;
  EXPECT_EQ(extract_difficulty_bound(0x20010000, c), U256(255) << 248);
  EXPECT_EQ(logged(), "");
  c.k = 256;
  // 256·2^248 = 2^256 overflows; the hardness is ⌊(2^256−1)/2^248⌋ = 255.
  EXPECT_EQ(extract_difficulty_bound(0x20010000, c), max);
  EXPECT_EQ(logged(), "Difficulty is too easy: hardness=255 h*w*k=256\n");
}

TEST_F(DifficultyBound, WorkBeyondSixtyFourBitsIsExact) {
  MiningConfiguration c;
  c.rows_pattern = {1, 256, 256, 256, 65536, 256};  // 2^24 rows
  c.cols_pattern = c.rows_pattern;
  c.k = 0xffffffffu;
  c.noise_rank = 1;
  // 2^24 × 2^24 × (2^32−1) needs more than 64 bits; with target 1 the bound equals the work.
  const U256 work = (U256(1) << 48) * 0xffffffffu;
  EXPECT_EQ(extract_difficulty_bound(0x03000001, c), work);  // target 1
}

TEST_F(DifficultyBound, DegenerateShapesMeetNothing) {
  EXPECT_EQ(extract_difficulty_bound(0x1d00ffff, tile16(16384, 0)), 0);   // no noise rank
  // 1000 < 1024 leaves no whole interval, so the work and the bound are 0, and nothing is logged.
  EXPECT_EQ(extract_difficulty_bound(0x1d00ffff, tile16(1000, 1024)), 0);  // k below one interval
  EXPECT_EQ(logged(), "");
}

}  // namespace
}  // namespace zk_pow::api
