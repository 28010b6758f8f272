#include <zk_pow/cpu_product/checkpoint_product.hpp>
#include <zk_pow/cpu_product/packed_rhs_cache.hpp>

#include "panel_kernels.hpp"
#include "tile_words.hpp"

#include <tbb/blocked_range.h>
#include <quarn/parallel_for.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace zk_pow::cpu_product {
namespace {

using detail::PanelKernel;
using detail::TileWords;

constexpr std::uint64_t kPanel = PackedRhs::kPanelWidth;
// A block of C is about 192 x 384 sums (288 KiB) and meets 512 K steps of the
// right operand at a time (192 KiB): both stay in a core's L2, and one 64 x 512
// panel of the right operand (32 KiB) stays in L1 while every row passes over
// it. The right operand streams from memory once per 192 rows of C.
constexpr std::uint64_t kBlockRows = 192;
constexpr std::uint64_t kBlockCols = 384;
constexpr std::uint64_t kChunkGroups = 128;
// Tiles up to this size get blocks made of whole tiles; larger ones are
// assembled from several blocks.
constexpr std::uint64_t kMaxOwnedRows = 256;
constexpr std::uint64_t kMaxOwnedCols = 2048;

struct Kernels {
  PanelKernel product;
  TileWords tile_words;
  // Rows of A lie a whole K apart, so the rows one step reads touch as many
  // pages (16 per AMX tile load, which then runs at half speed; 6 for the
  // AVX-512 kernel, about 5% slower): these kernels get each chunk of A
  // copied into dense rows first.
  using DenseRows = void (*)(std::int8_t*, const std::int8_t*, std::size_t, std::size_t, std::size_t);
  DenseRows dense_left = nullptr;
};

Kernels kernels_for(Isa isa) {
  switch (isa) {
    case Isa::Amx:
      return {detail::panel_kernel_amx, detail::tile_words_avx512, detail::dense_rows_avx512};
    case Isa::Avx512Vnni:
      return {detail::panel_kernel_avx512_vnni, detail::tile_words_avx512, detail::dense_rows_avx512};
    case Isa::Avx2:
      return {detail::panel_kernel_avx2, detail::tile_words_avx2};
    case Isa::Portable:
      break;
  }
  return {detail::panel_kernel_portable, detail::tile_words_portable};
}

std::uint64_t round_up(std::uint64_t x, std::uint64_t to) { return (x + to - 1) / to * to; }

// The part of C that some tile covers, and the tile count.
struct Coverage {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::uint64_t tiles = 0;
};

Coverage coverage(std::uint64_t m, std::uint64_t n, const TileGrid& grid) {
  if (grid.layout == TileLayout::Fragment) {
    const std::uint64_t cols = std::min((n / 256) * 256, round_up(grid.tiles_n, 4) / 4 * 256);
    return {(m / 16) * 16, cols, (m / 16) * 8 * grid.tiles_n};
  }
  if (grid.h == 0 || grid.w == 0) return {};
  const std::uint64_t tile_cols = grid.tiles_n * grid.w;
  return {(m / grid.h) * grid.h, std::min(n, tile_cols), (m / grid.h) * grid.tiles_n};
}

// Block sizes; `owned` when every tile lies inside one block, so a block can
// fold its tiles' words straight into the fingerprints.
struct Blocking {
  std::uint64_t rows = kBlockRows;
  std::uint64_t cols = kBlockCols;
  bool owned = true;
};

Blocking blocking(const TileGrid& grid) {
  Blocking b;
  if (grid.layout == TileLayout::Fragment) {
    // Whole 16-row slabs and 256-column blocks.
    b.rows = round_up(kBlockRows, 16);
    b.cols = round_up(kBlockCols, 256);
    return b;
  }
  if (grid.h <= kMaxOwnedRows) {
    b.rows = round_up(kBlockRows, grid.h);
  } else {
    b.owned = false;
  }
  const std::uint64_t unit = std::lcm(kPanel, grid.w);
  if (unit <= kMaxOwnedCols) {
    b.cols = round_up(kBlockCols, unit);
  } else {
    b.owned = false;
  }
  return b;
}

struct AlignedWords {
  explicit AlignedWords(std::size_t count)
      : p(static_cast<std::int32_t*>(std::aligned_alloc(64, round_up(count * sizeof(std::int32_t), 64)))) {
    if (p == nullptr) throw std::bad_alloc();
  }
  ~AlignedWords() { std::free(p); }
  AlignedWords(const AlignedWords&) = delete;
  AlignedWords& operator=(const AlignedWords&) = delete;
  std::int32_t* p;
};

void fold_word(std::uint32_t& slot, std::uint32_t word) { slot = std::rotl(slot, 13) ^ word; }

}  // namespace

void checkpoint_fingerprints(Operand a, const PackedRhs& bt, const TileGrid& grid, std::uint32_t* fingerprints,
                             Isa isa) {
  if (!isa_supported(isa)) {
    throw std::invalid_argument("checkpoint_fingerprints: this CPU cannot run the " + std::string(isa_name(isa)) +
                                " kernels");
  }
  // Values outside the shift's range were stored unshifted: only the portable kernel reads those.
  const Kernels kernels = kernels_for(isa);
  const PanelKernel kernel = bt.shift() == 0 ? detail::panel_kernel_portable : kernels.product;
  const std::uint64_t checkpoints = bt.checkpoints(), rank = bt.rank(), groups = bt.groups_per_slice();
  const Coverage cover = coverage(a.rows, bt.n(), grid);
  if (checkpoints == 0 || cover.rows == 0 || cover.cols == 0 || cover.tiles == 0) return;
  if (a.data == nullptr || a.ld < checkpoints * rank || fingerprints == nullptr) {
    throw std::invalid_argument("checkpoint_fingerprints: bad operand");
  }

  // Kernels read whole groups of four K steps; a slice that is not a
  // multiple of four is read from a copy padded with zeros.
  Operand left = a;
  std::uint64_t slice_stride = rank;
  std::vector<std::int8_t> padded;
  if (rank % 4 != 0) {
    slice_stride = groups * 4;
    left = {nullptr, cover.rows, checkpoints * slice_stride};
    padded.assign(cover.rows * left.ld, 0);
    for (std::uint64_t i = 0; i < cover.rows; ++i) {
      for (std::uint64_t q = 0; q < checkpoints; ++q) {
        std::memcpy(&padded[i * left.ld + q * slice_stride], a.data + i * a.ld + q * rank, rank);
      }
    }
    left.data = padded.data();
  }

  // shift * (sum of row i of A over the first q + 1 slices), subtracted from
  // the kernels' sums at checkpoint q.
  std::vector<std::uint32_t> corrections(cover.rows * checkpoints, 0);
  if (bt.shift() != 0) {
    quarn::parallel_for(tbb::blocked_range<std::uint64_t>(0, cover.rows), [&](const tbb::blocked_range<std::uint64_t>& rows) {
      for (std::uint64_t i = rows.begin(); i < rows.end(); ++i) {
        std::uint32_t sum = 0;
        for (std::uint64_t q = 0; q < checkpoints; ++q) {
          const std::int8_t* slice = a.data + i * a.ld + q * rank;
          for (std::uint64_t c = 0; c < rank; ++c) sum += static_cast<std::uint32_t>(std::int32_t{slice[c]});
          corrections[i * checkpoints + q] = sum * static_cast<std::uint32_t>(bt.shift());
        }
      }
    });
  }

  const Blocking blk = blocking(grid);
  const std::uint64_t blocks_m = (cover.rows + blk.rows - 1) / blk.rows;
  const std::uint64_t blocks_n = (cover.cols + blk.cols - 1) / blk.cols;
  // Tiles split across blocks gather each checkpoint's word here and are
  // folded once every block is done.
  std::vector<std::uint32_t> shared_words(blk.owned ? 0 : checkpoints * cover.tiles, 0);

  quarn::parallel_for(tbb::blocked_range<std::uint64_t>(0, blocks_m * blocks_n), [&](const tbb::blocked_range<std::uint64_t>& range) {
    AlignedWords c(blk.rows * blk.cols);
    std::vector<std::uint32_t> correction(blk.rows);
    std::vector<std::uint32_t> scratch;
    std::vector<detail::TileWord> words;
    std::vector<std::int8_t> dense_left(kernels.dense_left != nullptr ? blk.rows * kChunkGroups * 4 : 0);
    for (std::uint64_t index = range.begin(); index < range.end(); ++index) {
      const std::uint64_t i0 = (index / blocks_n) * blk.rows, j0 = (index % blocks_n) * blk.cols;
      const std::uint64_t i1 = std::min(i0 + blk.rows, cover.rows), j1 = std::min(j0 + blk.cols, cover.cols);
      const std::uint64_t rows = i1 - i0, panels = (j1 - j0 + kPanel - 1) / kPanel;
      const std::uint64_t p0 = j0 / kPanel;
      for (std::uint64_t q = 0; q < checkpoints; ++q) {
        for (std::uint64_t g0 = 0; g0 < groups; g0 += kChunkGroups) {
          const std::uint64_t count = std::min(kChunkGroups, groups - g0);
          const std::int8_t* a_chunk = left.data + i0 * left.ld + q * slice_stride + g0 * 4;
          std::uint64_t a_ld = left.ld;
          if (kernels.dense_left != nullptr && bt.shift() != 0) {
            kernels.dense_left(dense_left.data(), a_chunk, left.ld, rows, count * 4);
            a_chunk = dense_left.data();
            a_ld = count * 4;
          }
          for (std::uint64_t p = 0; p < panels; ++p) {
            // The panel multiplied next: the following one, else the block's first panel of the next chunk.
            const std::uint8_t* next = nullptr;
            std::uint64_t next_groups = count;
            if (p + 1 < panels) {
              next = bt.panel(p0 + p + 1, q, g0);
            } else if (g0 + count < groups) {
              next = bt.panel(p0, q, g0 + count);
              next_groups = std::min(kChunkGroups, groups - g0 - count);
            } else if (q + 1 < checkpoints) {
              next = bt.panel(p0, q + 1, 0);
              next_groups = std::min(kChunkGroups, groups);
            }
            kernel(a_chunk, a_ld, rows, bt.panel(p0 + p, q, g0), count, c.p + p * kPanel, blk.cols, next,
                   next_groups * kPanel * 4, q == 0 && g0 == 0);
          }
        }
        for (std::uint64_t r = 0; r < rows; ++r) correction[r] = corrections[(i0 + r) * checkpoints + q];
        const detail::BlockView view{c.p, blk.cols, correction.data(), i0, i1, j0, j1};
        scratch.resize(detail::tile_words_scratch(view));
        words.resize(detail::tile_words_capacity(view, grid));
        const std::size_t count = kernels.tile_words(view, grid, scratch.data(), words.data());
        for (std::size_t w = 0; w < count; ++w) {
          if (blk.owned) {
            fold_word(fingerprints[16 * words[w].tile + q % 16], words[w].word);
          } else {
            std::atomic_ref<std::uint32_t>(shared_words[q * cover.tiles + words[w].tile])
                .fetch_xor(words[w].word, std::memory_order_relaxed);
          }
        }
      }
    }
  });

  if (!blk.owned) {
    quarn::parallel_for(tbb::blocked_range<std::uint64_t>(0, cover.tiles), [&](const tbb::blocked_range<std::uint64_t>& tiles) {
      for (std::uint64_t t = tiles.begin(); t < tiles.end(); ++t) {
        for (std::uint64_t q = 0; q < checkpoints; ++q) fold_word(fingerprints[16 * t + q % 16], shared_words[q * cover.tiles + t]);
      }
    });
  }
}

void checkpoint_fingerprints(Operand a_noisy, Operand bt_noisy, std::uint64_t k, std::uint64_t rank,
                             const TileGrid& grid, std::uint32_t* fingerprints, Isa isa) {
  if (rank == 0 || a_noisy.rows == 0 || bt_noisy.rows == 0) return;
  // Callers of this form pass the same bt_noisy for every attempt of a job.
  static PackedRhsCache cache;
  checkpoint_fingerprints(a_noisy, *cache.get(bt_noisy, k, rank), grid, fingerprints, isa);
}

}  // namespace zk_pow::cpu_product
