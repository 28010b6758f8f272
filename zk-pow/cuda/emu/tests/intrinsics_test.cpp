// Integer intrinsics against values worked out by hand from their definitions.

#include <quarn_cuda/platform.cuh>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Checks the emulated device's integer intrinsics and platform helpers, called directly on the
// host, against results worked out by hand. It covers bit counts and reversal, byte permutation,
// funnel shifts, byte dot products, high and 24-bit multiplies, the min/max overloads, vector type
// layout and dim3 defaults.
TEST(Intrinsics, BitCounts) {
  // Three 0xf0 bytes give 12 set bits and 0xf1 gives 5, so 17.
  EXPECT_EQ(__popc(0xf0f0f0f1u), 17);
  EXPECT_EQ(__popcll(0xffffffffffffffffull), 64);
  EXPECT_EQ(__clz(0), 32);
  EXPECT_EQ(__clz(1), 31);
  EXPECT_EQ(__clz(-1), 0);
  EXPECT_EQ(__clzll(1), 63);
  // __ffs counts positions from 1 and returns 0 when no bit is set; 8 is bit 3, hence 4.
  EXPECT_EQ(__ffs(0), 0);
  EXPECT_EQ(__ffs(8), 4);
  EXPECT_EQ(__ffsll(1ll << 40), 41);
  EXPECT_EQ(__brev(1u), 0x80000000u);
  EXPECT_EQ(__brev(0x12345678u), 0x1e6a2c48u);
  EXPECT_EQ(__brevll(1ull), 0x8000000000000000ull);
}

TEST(Intrinsics, BytePermSelectsBytesOfTheEightByteValue) {
  EXPECT_EQ(__byte_perm(0x33221100u, 0x77665544u, 0x3210u), 0x33221100u);
  EXPECT_EQ(__byte_perm(0x33221100u, 0x77665544u, 0x7654u), 0x77665544u);
  EXPECT_EQ(__byte_perm(0x33221100u, 0x77665544u, 0x0123u), 0x00112233u);
  // The selector nibbles, lowest first, pick bytes 0, 4, 1 and 5 of the pair, where a supplies
  // bytes 0-3 and b bytes 4-7: 0x00, 0x44, 0x11, 0x55.
  EXPECT_EQ(__byte_perm(0x33221100u, 0x77665544u, 0x5140u), 0x55114400u);
}

TEST(Intrinsics, FunnelShifts) {
  const unsigned x = 0x80000001u;
  EXPECT_EQ(__funnelshift_l(x, x, 13), (x << 13) | (x >> 19));  // a rotation
  // A shift of 33 acts as 1: the high word 1 shifted left once gives 2.
  EXPECT_EQ(__funnelshift_l(0x00000000u, 0x00000001u, 33), 0x00000002u);  // shift taken modulo 32
  EXPECT_EQ(__funnelshift_lc(0xffffffffu, 0x00000001u, 40), 0xffffffffu);  // clamped to 32: lo
  // The 64-bit value 0x00000001_00000010 shifted right by 4 has the low word 0x10000001.
  EXPECT_EQ(__funnelshift_r(0x00000010u, 0x00000001u, 4), 0x10000001u);
  EXPECT_EQ(__funnelshift_rc(0x00000010u, 0x00000001u, 40), 0x00000001u);  // clamped to 32: hi
}

TEST(Intrinsics, ByteDotProducts) {
  // Bytes (1, 2, 3, 4) . (5, 6, 7, 8) = 70; signed bytes (-1, -2, 3, 4) . (5, 6, 7, -8) = -28.
  EXPECT_EQ(__dp4a(0x04030201, 0x08070605, 10), 80);
  EXPECT_EQ(__dp4a(static_cast<int>(0x0403feffu), static_cast<int>(0xf8070605u), 0), -28);
  EXPECT_EQ(__dp4a(0xffffffffu, 0xffffffffu, 1u), 4u * 255u * 255u + 1u);
  // Four products of 16384 give 65536, which still fits in the int result.
  EXPECT_EQ(__dp4a(make_char4(-128, -128, -128, -128), make_char4(-128, -128, -128, -128), 0), 65536);
  // The accumulator wraps.
  EXPECT_EQ(__dp4a(0x01010101, 0x01010101, 0x7fffffff), static_cast<int>(0x80000003u));
}

TEST(Intrinsics, Multiplies) {
  // (2^32 - 1)^2 = 2^64 - 2^33 + 1, whose high word is 0xfffffffe.
  EXPECT_EQ(__umulhi(0xffffffffu, 0xffffffffu), 0xfffffffeu);
  EXPECT_EQ(__mulhi(-1, 1), -1);
  EXPECT_EQ(__umul64hi(1ull << 63, 4ull), 2ull);
  EXPECT_EQ(__mul64hi(-(1ll << 62), 8), -2);
  EXPECT_EQ(__mul24(0x00ffffff, 2), -2);  // the low 24 bits are sign-extended
  // Only the low 24 bits of each operand count, so 0x01000003 acts as 3.
  EXPECT_EQ(__umul24(0x01000003u, 5u), 15u);
  EXPECT_EQ(__sad(-3, 4, 10u), 17u);
}

TEST(Intrinsics, MinMaxAndVectorAlignment) {
  EXPECT_EQ(min(3, -4), -4);
  EXPECT_EQ(max(3u, 9u), 9u);
  EXPECT_EQ(min(-1, 5u), 5u);  // mixed signedness compares as unsigned
  EXPECT_EQ(max(2.5, 1.0), 2.5);
  static_assert(alignof(int4) == 16 && alignof(uint2) == 8 && alignof(char4) == 4 && alignof(short2) == 4);
  static_assert(sizeof(uchar4) == 4 && sizeof(longlong2) == 16);
  const dim3 d(7);
  EXPECT_EQ(d.y, 1u);
  EXPECT_EQ(d.z, 1u);
}

}  // namespace
