/*
 * Checks tail-mode A. `tail_value` maps digest bytes to small signed values, and `tail_values`
 * hashes the job key, lane nonce and counter. `tail_offset` places a slot's run, and
 * `tail_slot_count` counts the runs that fit wholly inside A while refusing bad run lengths.
 * `tail_matrix` writes one run into an otherwise zero matrix.
 */
#include "zk_pow/reference/tail.hpp"

#include "b3sum.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zk_pow::reference {
namespace {

TEST(Tail, DigestByteMap) {
  // All five cases agree with (byte % 129) - 64. For example, 255 % 129 = 126 and 126 - 64 = 62,
  // while 129 gives -64.
  const std::pair<std::uint8_t, std::int8_t> cases[] = {{0, -64}, {64, 0}, {128, 64}, {129, -64}, {255, 62}};
  for (const auto& [byte, value] : cases) EXPECT_EQ(tail_value(byte), value) << "byte " << int(byte);
}

TEST(Tail, ValuesMapTheDigestOfKeyNonceAndCounter) {
  Key job{};
  job.fill(0x11);
  LaneNonce nonce{};
  nonce.fill(0x22);
  const std::uint64_t counter = 0x0102030405060708;
  // The 56-byte message is 32 bytes of job key, 16 of lane nonce, then the counter in 8
  // little-endian bytes.
  std::array<std::uint8_t, 56> message{};
  std::copy(job.begin(), job.end(), message.begin());
  std::copy(nonce.begin(), nonce.end(), message.begin() + 32);
  for (int b = 0; b < 8; ++b) message[48 + b] = static_cast<std::uint8_t>(counter >> (8 * b));
  const auto d = testing::b3sum(message);
  const TailValues values = tail_values(job, nonce, counter, 16);
  // Only the first `tail_len` entries are set; the rest of `TailValues` stays 0.
  for (std::size_t b = 0; b < values.size(); ++b) EXPECT_EQ(values[b], b < 16 ? tail_value(d[b]) : 0) << b;
}

TEST(Tail, OffsetOfSlot) {
  // Each run starts at slot * tail_len: 65 * 16 = 1040, and 33 * 32 = 1056.
  EXPECT_EQ(tail_offset(65, 16), 1040u);
  EXPECT_EQ(tail_offset(63, 16), 1008u);
  EXPECT_EQ(tail_offset(64, 16), 1024u);
  EXPECT_EQ(tail_offset(33, 32), 1056u);
}

TEST(Tail, SlotCount) {
  // 1024 * 1024 / 16 = 65536. For 3 * 700 = 2100 bytes, 131 runs use 2096 bytes, and the last 4
  // bytes hold no slot.
  EXPECT_EQ(tail_slot_count(1024, 1024, 16).value(), 65536u);
  EXPECT_EQ(tail_slot_count(3, 700, 16).value(), 131u);  // only slots wholly inside A
  struct Refusal {
    std::uint64_t m, k, tail_len;
    const char* message;
  };
  const Refusal refusals[] = {
      {64, 64, 0, "invalid tail_len"},
      {64, 64, 33, "invalid tail_len"},
      {64, 64, 24, "invalid tail_len"},
      {1, 8, 16, "tail_len too large for A matrix"},
  };
  for (const Refusal& r : refusals) {
    const auto slots = tail_slot_count(r.m, r.k, r.tail_len);
    ASSERT_FALSE(slots.ok()) << r.tail_len;
    EXPECT_EQ(slots.error().message(), r.message);
  }
}

TEST(Tail, MatrixHoldsTheRunAtItsSlot) {
  TailValues values{};
  for (int b = 0; b < 16; ++b) values[b] = static_cast<std::int8_t>(b - 8);
  values[20] = 99;  // beyond tail_len: not written
  // A 4x512 matrix has 2048 bytes. Slot 65 covers bytes 1040..1055, and byte 1040 holds values[0]
  // = -8.
  const auto a = tail_matrix(4, 512, 16, 65, values);
  for (std::size_t i = 0; i < a.size(); ++i) {
    const bool in_run = i >= 1040 && i < 1056;
    EXPECT_EQ(a[i], in_run ? static_cast<std::int8_t>(i - 1040 - 8) : 0) << i;
  }
}

}  // namespace
}  // namespace zk_pow::reference
