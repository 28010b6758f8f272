/*
 * CUDA's built-in vector types for a host build, with the alignments that device code relies on,
 * plus their make_ constructors and dim3. A macro per width stamps out a struct and its constexpr
 * maker, and a family macro applies all four widths to one element type; the macros are undefined
 * after use.
 */
#pragma once
// CUDA's built-in vector types with the device alignments, dim3 and make_*.

#define QUARN_EMU_VEC1(name, T, A)                                   \
  struct alignas(A) name {                                           \
    T x;                                                             \
  };                                                                 \
  constexpr name make_##name(T x) { return name{x}; }
#define QUARN_EMU_VEC2(name, T, A)                                   \
  struct alignas(A) name {                                           \
    T x, y;                                                          \
  };                                                                 \
  constexpr name make_##name(T x, T y) { return name{x, y}; }
#define QUARN_EMU_VEC3(name, T, A)                                   \
  struct alignas(A) name {                                           \
    T x, y, z;                                                       \
  };                                                                 \
  constexpr name make_##name(T x, T y, T z) { return name{x, y, z}; }
#define QUARN_EMU_VEC4(name, T, A)                                   \
  struct alignas(A) name {                                           \
    T x, y, z, w;                                                    \
  };                                                                 \
  constexpr name make_##name(T x, T y, T z, T w) { return name{x, y, z, w}; }

// A1 to A4 are the alignments of widths 1 to 4. A 3-wide type keeps only its element's alignment,
// so int3 is 12 bytes aligned to 4, while int4 is 16-aligned and can be moved in one 16-byte
// access.
#define QUARN_EMU_VEC_FAMILY(prefix, T, A1, A2, A3, A4) \
  QUARN_EMU_VEC1(prefix##1, T, A1)                      \
  QUARN_EMU_VEC2(prefix##2, T, A2)                      \
  QUARN_EMU_VEC3(prefix##3, T, A3)                      \
  QUARN_EMU_VEC4(prefix##4, T, A4)

// A 2-wide byte type is aligned to twice its element: char2 is 2 bytes aligned to 2.
QUARN_EMU_VEC_FAMILY(char, signed char, 1, 2, 1, 4)
QUARN_EMU_VEC_FAMILY(uchar, unsigned char, 1, 2, 1, 4)
QUARN_EMU_VEC_FAMILY(short, short, 2, 4, 2, 8)
QUARN_EMU_VEC_FAMILY(ushort, unsigned short, 2, 4, 2, 8)
QUARN_EMU_VEC_FAMILY(int, int, 4, 8, 4, 16)
QUARN_EMU_VEC_FAMILY(uint, unsigned int, 4, 8, 4, 16)
QUARN_EMU_VEC_FAMILY(long, long, 8, 16, 8, 16)
QUARN_EMU_VEC_FAMILY(ulong, unsigned long, 8, 16, 8, 16)
QUARN_EMU_VEC_FAMILY(longlong, long long, 8, 16, 8, 16)
QUARN_EMU_VEC_FAMILY(ulonglong, unsigned long long, 8, 16, 8, 16)
QUARN_EMU_VEC_FAMILY(float, float, 4, 8, 4, 16)
QUARN_EMU_VEC_FAMILY(double, double, 8, 16, 8, 16)

#undef QUARN_EMU_VEC_FAMILY
#undef QUARN_EMU_VEC4
#undef QUARN_EMU_VEC3
#undef QUARN_EMU_VEC2
#undef QUARN_EMU_VEC1

struct dim3 {
  unsigned int x, y, z;
  // Every dimension defaults to 1, so dim3(256) is 256x1x1.
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
  // uint3 is produced by the macros above, which must come first. Converting both ways lets uint3
  // values and dim3 values stand in for each other, as in CUDA.
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}  // NOLINT: implicit as in CUDA
  constexpr operator uint3() const { return uint3{x, y, z}; }
};
