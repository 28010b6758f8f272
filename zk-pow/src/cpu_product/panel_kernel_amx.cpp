// Compiled with -mamx-tile -mamx-int8;
// called only when the CPU has AMX and the kernel granted this process the
// tile state (see isa.cpp).
#include "panel_kernels.hpp"

#include <immintrin.h>

#include <cstdint>

namespace zk_pow::cpu_product::detail {
namespace {

// tdpbsud multiplies signed bytes of A by unsigned bytes of the packed right
// operand, four at a time, into 32-bit sums without saturation (modulo 2^32):
// the same arithmetic as vpdpbusd with the operands' roles exchanged, so the
// packing's +64 shift and the caller's correction by 64 * (row sum of A)
// hold unchanged (see panel_kernel_avx512_vnni.cpp). A tile of B is 16
// groups of four K steps by 16 columns, 64 bytes per group: exactly 16
// columns of a packed panel read with a row stride of one group (256 bytes).

constexpr std::size_t kGroupBytes = 64 * 4;
constexpr std::size_t kTileGroups = 16;  // K steps 64 per tile product

// Palette 1, eight tiles of 16 rows by 64 bytes: C tiles 0-3, A tiles 4-5, B tiles 6-7.
struct alignas(64) TileConfig {
  std::uint8_t palette = 1;
  std::uint8_t start_row = 0;
  std::uint8_t reserved[14] = {};
  std::uint16_t bytes_per_row[16] = {64, 64, 64, 64, 64, 64, 64, 64};
  std::uint8_t rows[16] = {16, 16, 16, 16, 16, 16, 16, 16};
};

// Lines of the next panel still to request, a few per tile step.
struct Prefetch {
  const std::uint8_t* next = nullptr;
  std::size_t lines = 0;
  void step() {
    for (int i = 0; i < 8 && lines > 0; ++i, --lines, next += 64) {
      _mm_prefetch(reinterpret_cast<const char*>(next), _MM_HINT_T1);
    }
  }
};

// 32 rows x 32 columns of C: two A tiles by two B tiles.
void rows32(const std::int8_t* a, std::size_t lda, const std::uint8_t* b, std::size_t steps, std::int32_t* c,
            std::size_t ldc, Prefetch& prefetch, bool overwrite) {
  const std::size_t c_stride = ldc * sizeof(std::int32_t);
  if (overwrite) {
    _tile_zero(0);
    _tile_zero(1);
    _tile_zero(2);
    _tile_zero(3);
  } else {
    _tile_loadd(0, c, c_stride);
    _tile_loadd(1, c + 16, c_stride);
    _tile_loadd(2, c + 16 * ldc, c_stride);
    _tile_loadd(3, c + 16 * ldc + 16, c_stride);
  }
  for (std::size_t s = 0; s < steps; ++s) {
    prefetch.step();
    const std::int8_t* as = a + 64 * s;
    const std::uint8_t* bs = b + s * kTileGroups * kGroupBytes;
    _tile_loadd(4, as, lda);
    _tile_loadd(5, as + 16 * lda, lda);
    _tile_loadd(6, bs, kGroupBytes);
    _tile_loadd(7, bs + 64, kGroupBytes);
    _tile_dpbsud(0, 4, 6);
    _tile_dpbsud(1, 4, 7);
    _tile_dpbsud(2, 5, 6);
    _tile_dpbsud(3, 5, 7);
  }
  _tile_stored(0, c, c_stride);
  _tile_stored(1, c + 16, c_stride);
  _tile_stored(2, c + 16 * ldc, c_stride);
  _tile_stored(3, c + 16 * ldc + 16, c_stride);
}

// 16 rows x 32 columns of C.
void rows16(const std::int8_t* a, std::size_t lda, const std::uint8_t* b, std::size_t steps, std::int32_t* c,
            std::size_t ldc, Prefetch& prefetch, bool overwrite) {
  const std::size_t c_stride = ldc * sizeof(std::int32_t);
  if (overwrite) {
    _tile_zero(0);
    _tile_zero(1);
  } else {
    _tile_loadd(0, c, c_stride);
    _tile_loadd(1, c + 16, c_stride);
  }
  for (std::size_t s = 0; s < steps; ++s) {
    prefetch.step();
    const std::uint8_t* bs = b + s * kTileGroups * kGroupBytes;
    _tile_loadd(4, a + 64 * s, lda);
    _tile_loadd(6, bs, kGroupBytes);
    _tile_loadd(7, bs + 64, kGroupBytes);
    _tile_dpbsud(0, 4, 6);
    _tile_dpbsud(1, 4, 7);
  }
  _tile_stored(0, c, c_stride);
  _tile_stored(1, c + 16, c_stride);
}

}  // namespace

void panel_kernel_amx(const std::int8_t* a, std::size_t lda, std::size_t rows, const std::uint8_t* panel,
                      std::size_t groups, std::int32_t* c, std::size_t ldc, const std::uint8_t* prefetch,
                      std::size_t prefetch_bytes, bool overwrite) {
  // Whole tiles here; rows below a multiple of 16 and groups below a
  // multiple of 16 go to the vector kernel, which accumulates into the same sums.
  const std::size_t steps = groups / kTileGroups;
  const std::size_t tile_rows = rows / 16 * 16;
  if (steps > 0 && tile_rows > 0) {
    static const TileConfig config;
    Prefetch ahead{prefetch, prefetch == nullptr ? 0 : (prefetch_bytes + 63) / 64};
    // Tile configuration is per thread and other code may change it: load it for every call.
    _tile_loadconfig(&config);
    for (std::size_t col = 0; col < 64; col += 32) {
      std::size_t r = 0;
      for (; r + 32 <= tile_rows; r += 32) {
        rows32(a + r * lda, lda, panel + col * 4, steps, c + r * ldc + col, ldc, ahead, overwrite);
      }
      if (r < tile_rows) rows16(a + r * lda, lda, panel + col * 4, steps, c + r * ldc + col, ldc, ahead, overwrite);
    }
    _tile_release();
  }
  const std::size_t done_groups = steps * kTileGroups;
  if (tile_rows > 0 && done_groups < groups) {
    panel_kernel_avx512_vnni(a + 4 * done_groups, lda, tile_rows, panel + done_groups * kGroupBytes,
                             groups - done_groups, c, ldc, nullptr, 0, overwrite && steps == 0);
  }
  if (tile_rows < rows) {
    panel_kernel_avx512_vnni(a + tile_rows * lda, lda, rows - tile_rows, panel, groups, c + tile_rows * ldc, ldc,
                             nullptr, 0, overwrite);
  }
}

}  // namespace zk_pow::cpu_product::detail
