/*
 * Pins the 52-byte little-endian form of MiningConfiguration. k sits at offset 0, noise_rank at 4,
 * and six bytes for each pattern at 8 and 14. An optional aux pair goes at 20 as two 16-bit
 * values. Every other byte stays zero.
 */
#include "zk_pow/api/mining_configuration.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zk_pow::api {
namespace {

TEST(MiningConfiguration, FiftyTwoByteForm) {
  MiningConfiguration config;
  config.rows_pattern = {8, 2, 16, 1, 16, 1};
  config.cols_pattern = {1, 2, 8, 32, 256, 1};
  config.k = 0x00014000;
  config.noise_rank = 0x0400;

  std::vector<std::uint8_t> expected(52, 0);
  // 0x00014000 gives the little-endian bytes 00 40 01 00.
  expected[0] = 0x00, expected[1] = 0x40, expected[2] = 0x01;                   // k
  // 0x0400 little-endian leaves byte 4 zero and puts 0x04 in byte 5.
  expected[5] = 0x04;                                                           // noise_rank
  const std::uint8_t rows[] = {7, 1, 0, 0, 0, 0};
  const std::uint8_t cols[] = {0, 1, 3, 31, 0, 0};
  std::copy(std::begin(rows), std::end(rows), expected.begin() + 8);
  std::copy(std::begin(cols), std::end(cols), expected.begin() + 14);

  auto bytes = config.to_bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expected);

  config.aux_pair = {{0x1234, 0xabcd}};
  // Each half of the pair is stored little-endian, the first value before the second.
  expected[20] = 0x34, expected[21] = 0x12, expected[22] = 0xcd, expected[23] = 0xab;
  bytes = config.to_bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expected);
}

}  // namespace
}  // namespace zk_pow::api
