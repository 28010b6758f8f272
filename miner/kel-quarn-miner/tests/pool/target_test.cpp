/*
 * Table-driven tests for target_be_to_nbits, which compacts a 32-byte big-endian share target into
 * an nbits word. Each case's expected word is compared, and any length other than 32 must fail
 * with a message that names the length.
 */
#include "kel_quarn_miner/pool/target.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kel_quarn_miner::pool {
namespace {

// 32 bytes: `prefix` placed at `offset`, zeros elsewhere.
std::vector<std::uint8_t> target_with(std::size_t offset, std::vector<std::uint8_t> prefix) {
  // offset plus the prefix length must stay within 32 bytes for the copy to fit in the buffer.
  std::vector<std::uint8_t> t(32, 0);
  std::copy(prefix.begin(), prefix.end(), t.begin() + static_cast<std::ptrdiff_t>(offset));
  return t;
}

struct Case {
  const char* name;
  std::vector<std::uint8_t> target;
  std::uint32_t nbits;
};

TEST(TargetBeToNbits, CompactsTargets) {
  // Worked expectations: the four bytes 0x12345678 at offset 28 give size 4 and mantissa 0x123456.
  // A lone 0x80 would set the mantissa's sign bit, so the size grows to 2 and the mantissa becomes
  // 0x008000. All ones grows the same way, to size 0x21.
  const Case cases[] = {
      {"bitcoin genesis", target_with(0, {0x00, 0x00, 0x00, 0x00, 0xff, 0xff}), 0x1d00ffff},
      {"sign bit with size <= 3", target_with(31, {0x80}), 0x02008000},
      {"four significant bytes", target_with(28, {0x12, 0x34, 0x56, 0x78}), 0x04123456},
      {"all ones", std::vector<std::uint8_t>(32, 0xff), 0x2100ffff},
      {"zero", std::vector<std::uint8_t>(32, 0), 0},
      {"one byte below the sign bit", target_with(31, {0x7f}), 0x017f0000},
      {"two bytes", target_with(30, {0x12, 0x34}), 0x02123400},
  };
  for (const Case& c : cases) {
    auto nbits = target_be_to_nbits(c.target);
    ASSERT_TRUE(nbits.ok()) << c.name;
    EXPECT_EQ(*nbits, c.nbits) << c.name << std::hex << " got 0x" << *nbits;
  }
}

TEST(TargetBeToNbits, RefusesOtherLengths) {
  // Lengths on both sides of 32, plus empty, all filled with 0x01 so only the length is at fault.
  for (std::size_t len : {0u, 31u, 33u}) {
    auto nbits = target_be_to_nbits(std::vector<std::uint8_t>(len, 0x01));
    ASSERT_FALSE(nbits.ok());
    EXPECT_EQ(nbits.error().message(), fmt::format("share target must be 32 bytes, got {}", len));
  }
}

}  // namespace
}  // namespace kel_quarn_miner::pool
