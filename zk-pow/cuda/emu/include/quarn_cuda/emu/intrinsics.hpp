/*
 * Host definitions of CUDA's integer, bit and conversion intrinsics, so device code compiles with
 * the host compiler. Counting and casting map onto std::popcount, std::countl_zero,
 * std::countr_zero and std::bit_cast. Multiply-high, halving-add, sum-of-differences and
 * funnel-shift forms widen to a 64- or 128-bit type, compute exactly, then shift or truncate.
 * Cached loads and stores are plain accesses, and clock64 reads the steady clock in nanoseconds
 * rather than cycles.
 */
#pragma once
// Integer and bit intrinsics, reinterpreting casts, min/max and the loads
// that only differ from a plain load in their caching on the device.

#include <quarn_cuda/emu/vector_types.hpp>

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

inline int __popc(unsigned x) { return std::popcount(x); }
inline int __popcll(unsigned long long x) { return std::popcount(x); }
// countl_zero of zero is the full width, so __clz(0) is 32 and __clzll(0) is 64.
inline int __clz(int x) { return std::countl_zero(static_cast<unsigned>(x)); }
inline int __clzll(long long x) { return std::countl_zero(static_cast<unsigned long long>(x)); }
// One-based index of the lowest set bit: __ffs(8) is 4, and 0 gives 0.
inline int __ffs(int x) { return x == 0 ? 0 : std::countr_zero(static_cast<unsigned>(x)) + 1; }
inline int __ffsll(long long x) {
  return x == 0 ? 0 : std::countr_zero(static_cast<unsigned long long>(x)) + 1;
}
inline unsigned __brev(unsigned x) {
  // Swaps adjacent bits, then bit pairs, then nibbles; the final byte swap finishes the reversal,
  // so __brev(1) is 0x80000000.
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
  return __builtin_bswap32(x);
}
inline unsigned long long __brevll(unsigned long long x) {
  // The reversed low half becomes the high half and vice versa, which reverses all 64 bits.
  return (static_cast<unsigned long long>(__brev(static_cast<unsigned>(x))) << 32) |
         __brev(static_cast<unsigned>(x >> 32));
}

// Byte i of the result is byte (s >> 4i) & 7 of the eight bytes y:x.
inline unsigned __byte_perm(unsigned x, unsigned y, unsigned s) {
  // x supplies bytes 0 to 3 and y bytes 4 to 7. With x 0x44332211, y 0x88776655 and s 0x0004, byte
  // 0 takes selector 4 (0x55) and the rest selector 0, giving 0x11111155.
  const unsigned long long bytes = (static_cast<unsigned long long>(y) << 32) | x;
  unsigned r = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned sel = (s >> (4 * i)) & 7;
    r |= static_cast<unsigned>((bytes >> (8 * sel)) & 0xff) << (8 * i);
  }
  return r;
}

// Funnel shifts of the 64-bit value hi:lo; the plain forms take the shift
// modulo 32, the "c" forms clamp it to 32.
inline unsigned __funnelshift_l(unsigned lo, unsigned hi, unsigned shift) {
  const unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
  // Keeps the high word of hi:lo shifted left: shift 8 gives hi<<8 | lo>>24, and shift 40 acts as
  // 8 here, while the clamped form treats 40 as 32 and returns lo.
  return static_cast<unsigned>((v << (shift & 31)) >> 32);
}
inline unsigned __funnelshift_lc(unsigned lo, unsigned hi, unsigned shift) {
  const unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
  return static_cast<unsigned>((v << (shift < 32 ? shift : 32)) >> 32);
}
inline unsigned __funnelshift_r(unsigned lo, unsigned hi, unsigned shift) {
  const unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
  // The low word of hi:lo shifted right; a shift of 32 or more in the clamped form returns hi.
  return static_cast<unsigned>(v >> (shift & 31));
}
inline unsigned __funnelshift_rc(unsigned lo, unsigned hi, unsigned shift) {
  const unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
  return static_cast<unsigned>(v >> (shift < 32 ? shift : 32));
}

inline unsigned __umulhi(unsigned x, unsigned y) {
  return static_cast<unsigned>((static_cast<unsigned long long>(x) * y) >> 32);
}
inline int __mulhi(int x, int y) { return static_cast<int>((static_cast<long long>(x) * y) >> 32); }
inline unsigned long long __umul64hi(unsigned long long x, unsigned long long y) {
  // unsigned __int128 is a GCC/Clang extension, so the exact 128-bit product keeps its upper half.
  return static_cast<unsigned long long>((static_cast<unsigned __int128>(x) * y) >> 64);
}
inline long long __mul64hi(long long x, long long y) {
  return static_cast<long long>((static_cast<__int128>(x) * y) >> 64);
}
// The low 24 bits of each operand, sign-extended (__mul24) or not (__umul24).
inline int __mul24(int x, int y) {
  // Shifting left 8 then arithmetically right 8 sign-extends bit 23, so 0x800000 becomes -8388608;
  // the product is formed in unsigned so it wraps instead of overflowing.
  const int a = static_cast<int>(static_cast<unsigned>(x) << 8) >> 8;
  const int b = static_cast<int>(static_cast<unsigned>(y) << 8) >> 8;
  return static_cast<int>(static_cast<unsigned>(a) * static_cast<unsigned>(b));
}
inline unsigned __umul24(unsigned x, unsigned y) { return (x & 0xffffffu) * (y & 0xffffffu); }
inline unsigned __sad(int x, int y, unsigned z) {
  // The difference is taken in long long so it cannot overflow: __sad(INT_MAX, INT_MIN, 0) is
  // 0xffffffff.
  return z + static_cast<unsigned>(x > y ? static_cast<long long>(x) - y : static_cast<long long>(y) - x);
}
inline unsigned __usad(unsigned x, unsigned y, unsigned z) { return z + (x > y ? x - y : y - x); }
// The sum is widened so it cannot overflow, and the right shift floors: __hadd(-3, 0) is -2 while
// __rhadd(-3, 0) is -1.
inline int __hadd(int x, int y) { return static_cast<int>((static_cast<long long>(x) + y) >> 1); }
inline int __rhadd(int x, int y) { return static_cast<int>((static_cast<long long>(x) + y + 1) >> 1); }
inline unsigned __uhadd(unsigned x, unsigned y) {
  return static_cast<unsigned>((static_cast<unsigned long long>(x) + y) >> 1);
}
inline unsigned __urhadd(unsigned x, unsigned y) {
  return static_cast<unsigned>((static_cast<unsigned long long>(x) + y + 1) >> 1);
}

// Four-way byte dot products with a 32-bit accumulator (wrapping).
inline int __dp4a(int a, int b, int c) {
  // Accumulating in unsigned gives wrapping without signed overflow; each byte passes through
  // signed char, so 0xff counts as -1.
  unsigned acc = static_cast<unsigned>(c);
  for (int i = 0; i < 4; ++i) {
    const int x = static_cast<signed char>(static_cast<unsigned>(a) >> (8 * i));
    const int y = static_cast<signed char>(static_cast<unsigned>(b) >> (8 * i));
    acc += static_cast<unsigned>(x * y);
  }
  return static_cast<int>(acc);
}
inline unsigned __dp4a(unsigned a, unsigned b, unsigned c) {
  unsigned acc = c;
  // Bytes count as 0 to 255 here, so each lane adds at most 65025.
  for (int i = 0; i < 4; ++i) acc += ((a >> (8 * i)) & 0xff) * ((b >> (8 * i)) & 0xff);
  return acc;
}
inline int __dp4a(char4 a, char4 b, int c) {
  return __dp4a(std::bit_cast<int>(a), std::bit_cast<int>(b), c);
}
inline unsigned __dp4a(uchar4 a, uchar4 b, unsigned c) {
  return __dp4a(std::bit_cast<unsigned>(a), std::bit_cast<unsigned>(b), c);
}

inline int __float_as_int(float x) { return std::bit_cast<int>(x); }
inline unsigned __float_as_uint(float x) { return std::bit_cast<unsigned>(x); }
inline float __int_as_float(int x) { return std::bit_cast<float>(x); }
inline float __uint_as_float(unsigned x) { return std::bit_cast<float>(x); }
inline long long __double_as_longlong(double x) { return std::bit_cast<long long>(x); }
inline double __longlong_as_double(long long x) { return std::bit_cast<double>(x); }

// The device's cache hints have no host meaning, so loads and stores go straight through the
// pointer.
template <class T>
T __ldg(const T* p) {
  return *p;
}
template <class T>
T __ldcg(const T* p) {
  return *p;
}
template <class T>
T __ldcs(const T* p) {
  return *p;
}
template <class T>
void __stcg(T* p, T v) {
  *p = v;
}
template <class T>
void __stcs(T* p, T v) {
  *p = v;
}

// min and max as the device declares them: same-type overloads, and mixed
// signed/unsigned pairs compared as unsigned.
#define QUARN_EMU_MINMAX(T)                         \
  inline T min(T a, T b) { return b < a ? b : a; }  \
  inline T max(T a, T b) { return a < b ? b : a; }
// On ties b < a is false and a is returned.
QUARN_EMU_MINMAX(int)
QUARN_EMU_MINMAX(unsigned)
QUARN_EMU_MINMAX(long)
QUARN_EMU_MINMAX(unsigned long)
QUARN_EMU_MINMAX(long long)
QUARN_EMU_MINMAX(unsigned long long)
QUARN_EMU_MINMAX(float)
QUARN_EMU_MINMAX(double)
#undef QUARN_EMU_MINMAX
inline unsigned min(int a, unsigned b) { return min(static_cast<unsigned>(a), b); }
inline unsigned min(unsigned a, int b) { return min(a, static_cast<unsigned>(b)); }
inline unsigned max(int a, unsigned b) { return max(static_cast<unsigned>(a), b); }
inline unsigned max(unsigned a, int b) { return max(a, static_cast<unsigned>(b)); }
inline unsigned long long min(long long a, unsigned long long b) {
  return min(static_cast<unsigned long long>(a), b);
}
inline unsigned long long min(unsigned long long a, long long b) {
  return min(a, static_cast<unsigned long long>(b));
}
inline unsigned long long max(long long a, unsigned long long b) {
  return max(static_cast<unsigned long long>(a), b);
}
inline unsigned long long max(unsigned long long a, long long b) {
  return max(a, static_cast<unsigned long long>(b));
}

// Shared-window addresses are plain host addresses here.
inline std::size_t __cvta_generic_to_shared(const void* p) { return reinterpret_cast<std::size_t>(p); }

inline long long clock64() {
  // Only differences are meaningful, and they count nanoseconds, not clock cycles.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
// Returns at once; a fiber yields only at barriers and collectives, so no other thread runs here.
inline void __nanosleep(unsigned) {}
