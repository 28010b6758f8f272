#pragma once
// Fingerprint epilogues of the warp-group (Hopper wgmma) K-checkpoint
// kernels, written against one thread's accumulators so that the host tests
// run them on modelled fragments.
//
// A consumer warp group computes a 64 x N block of C with 64xNx32 warp-group
// MMAs; warp w of the group owns the 16-row strip 16 w ... 16 w + 15. With
// g = lane / 4 and t = lane % 4, accumulator value v = 4 j + 2 i + e
// (j < N / 8, i, e < 2) holds row g + 8 i of the strip, column 8 j + 2 t + e
// (the s32 accumulator layout of wgmma, CuTe's CLayout_64xN).
//
// `acc(v)` gives value v; every loop over v is unrolled so that the values
// stay in registers.

#include <quarn_cuda/kcheckpoint/fold.cuh>
#include <quarn_cuda/kcheckpoint/wgmma_layout.hpp>

#include <cstddef>
#include <cstdint>

namespace quarn_cuda::kcheckpoint {

// Where a warp's strip lies in C, and the shape the fingerprints are kept for.
struct StripPlace {
  int row0;  // first row of the strip
  int col0;  // first column of the warp group's block
  int m;
  int n;
  int tiles_n;
  int h;
  int w;
};

// Tiles with h and w multiples of 64 (at most the strip's width): the strip's
// N columns split into Parts equal parts of whole tile columns, each inside
// one tile. Lane s keeps slot s of each part's own fold; by linearity of the
// fold the parts, flushed with atomic XORs into the zeroed fingerprints, add
// up to every tile's fold however many warps and blocks share it.
template <int N, int Parts>
struct StripSlots {
  static_assert(N % (8 * Parts) == 0, "parts of whole 8-column groups");
  std::uint32_t slot[Parts];

  QUARN_KC_INLINE void clear() {
    QUARN_KC_UNROLL
    for (int p = 0; p < Parts; ++p) slot[p] = 0;
  }

  template <class Acc>
  QUARN_KC_INLINE void checkpoint(const Acc& acc, unsigned lane, std::uint32_t q) {
    constexpr int kValuesPerPart = N / 2 / Parts;
    QUARN_KC_UNROLL
    for (int p = 0; p < Parts; ++p) {
      std::uint32_t x = 0;
      QUARN_KC_UNROLL
      for (int v = p * kValuesPerPart; v < (p + 1) * kValuesPerPart; ++v) x ^= static_cast<std::uint32_t>(acc(v));
      fold_lane_slot(slot[p], lane, q, warp_xor(x));
    }
  }

  QUARN_KC_INLINE void flush(std::uint32_t* fingerprints, const StripPlace& at, unsigned lane) const {
    QUARN_KC_UNROLL
    for (int p = 0; p < Parts; ++p) {
      const int col = at.col0 + p * (N / Parts);
      if (at.row0 < at.m && col < at.n) {
        const std::size_t tile = static_cast<std::size_t>(at.row0 / at.h) * static_cast<std::uint32_t>(at.tiles_n) +
                                 static_cast<std::uint32_t>(col / at.w);
        flush_slots(fingerprints + 16 * tile, lane, slot[p]);
      }
    }
  }
};

// 16x16 tiles on a 16 x 256 strip: 16 whole tiles, tile c made of the values
// of column groups j = 2c, 2c + 1. Lane 2c writes tile c, its only writer.
template <class Acc>
QUARN_KC_INLINE void strip_16x16_checkpoint(const Acc& acc, std::uint32_t* fingerprints, const StripPlace& at,
                                            unsigned lane, std::uint32_t q) {
  std::uint32_t v16[16];
  QUARN_KC_UNROLL
  for (int c = 0; c < 16; ++c) {
    std::uint32_t x = 0;
    QUARN_KC_UNROLL
    for (int v = 8 * c; v < 8 * c + 8; ++v) x ^= static_cast<std::uint32_t>(acc(v));
    v16[c] = x;
  }
  const std::uint32_t x = warp_xor_scatter16(v16, lane);
  if ((lane & 1u) == 0) {
    const int col = at.col0 + 16 * static_cast<int>(lane >> 1);
    if (at.row0 + 16 <= at.m && col + 16 <= at.n) {
      const std::size_t tile =
          static_cast<std::size_t>(at.row0 / 16) * static_cast<std::uint32_t>(at.tiles_n) +
          static_cast<std::uint32_t>(col / 16);
      write_slot(fingerprints + 16 * tile, q, x);
    }
  }
}

// The 2x64 fragment tiling: a thread's 128 values of a 16 x 256 strip are one
// tile (rows R, R + 8; columns X + 8 j, X + 8 j + 1), folded by that thread
// alone. Tile row 8 (strip row / 16) + g, tile column 4 (block column / 256) + t.
// Every strip lies inside C: the host runs this tiling only with m and n
// multiples of 256, so no thread skips its store.
template <class Acc>
QUARN_KC_INLINE void fragment_2x64_checkpoint(const Acc& acc, std::uint32_t* fingerprints, const StripPlace& at,
                                              unsigned lane, std::uint32_t q) {
  std::uint32_t x = 0;
  QUARN_KC_UNROLL
  for (int v = 0; v < 128; ++v) x ^= static_cast<std::uint32_t>(acc(v));
  const std::size_t tile_row = static_cast<std::size_t>(at.row0 / 2) + (lane >> 2);
  const std::size_t tile_col = 4u * static_cast<std::size_t>(at.col0 / 256) + (lane & 3u);
  write_slot(fingerprints + 16 * (tile_row * static_cast<std::uint32_t>(at.tiles_n) + tile_col), q, x);
}

QUARN_KC_HD_INLINE bool in_64_128(int v) { return v == 64 || v == 128; }

// The native kernel's epilogues: the 2x64 fragment tiling, 16x16 tiles, and
// tiles with h and w in {64, 128}.
enum class NativeTiling { Fragment2x64, Tiles16x16, Tiles64, Unsupported };

QUARN_KC_HD_INLINE NativeTiling native_tiling(int h, int w) {
  if (h == 2 && w == 64) return NativeTiling::Fragment2x64;
  if (h == 16 && w == 16) return NativeTiling::Tiles16x16;
  if ((h == 64 || h == 128) && (w == 64 || w == 128)) return NativeTiling::Tiles64;
  return NativeTiling::Unsupported;
}

}  // namespace quarn_cuda::kcheckpoint
