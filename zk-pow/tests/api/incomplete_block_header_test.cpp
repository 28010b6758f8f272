/*
 * Tests the 76-byte header record. Bytes 1..76 parse into little-endian 32-bit words and two
 * 32-byte hashes stored in reversed byte order, and to_bytes restores the exact wire bytes. Other
 * lengths are refused with a fixed message.
 */
#include "zk_pow/api/incomplete_block_header.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace zk_pow::api {
namespace {

TEST(IncompleteBlockHeader, WireBytesRoundTripThroughTheRecord) {
  std::vector<std::uint8_t> wire(76);
  std::iota(wire.begin(), wire.end(), std::uint8_t{1});

  auto header = IncompleteBlockHeader::from_bytes(wire);
  ASSERT_TRUE(header.ok());
  // Wire bytes 01 02 03 04 read little-endian.
  EXPECT_EQ(header->lead_word, 0x04030201u);
  EXPECT_EQ(header->first_hash.front(), 36);  // wire byte 35: the hashes are reversed
  EXPECT_EQ(header->first_hash.back(), 5);
  // The second hash holds wire bytes 36..67 (values 37..68), reversed.
  EXPECT_EQ(header->second_hash.front(), 68);
  EXPECT_EQ(header->second_hash.back(), 37);
  // Bytes 68..71 hold values 0x45..0x48, and bytes 72..75 hold 0x49..0x4c.
  EXPECT_EQ(header->trail_word, 0x48474645u);
  EXPECT_EQ(header->nbits, 0x4c4b4a49u);

  auto back = header->to_bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.end()), wire);
}

TEST(IncompleteBlockHeader, RefusesOtherLengths) {
  for (std::size_t len : {0u, 75u, 77u}) {
    auto header = IncompleteBlockHeader::from_bytes(std::vector<std::uint8_t>(len));
    ASSERT_FALSE(header.ok());
    EXPECT_EQ(header.error().message(), fmt::format("Expected 76 bytes, got {}", len));
  }
}

}  // namespace
}  // namespace zk_pow::api
