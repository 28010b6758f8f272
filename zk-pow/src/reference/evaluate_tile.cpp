/*
 * Evaluates a single tile from only the rows of A and B^T it touches. Noise is applied to those
 * rows by their global row and column indices. The tile's fingerprint is then built with the same
 * per-slice accumulate, XOR and fold used for whole attempts, and its jackpot digest is taken
 * under the attempt key.
 */
#include "zk_pow/reference/evaluate_tile.hpp"

#include "zk_pow/reference/jackpot.hpp"
#include "zk_pow/reference/noise.hpp"
#include "zk_pow/reference/product.hpp"

#include "require.hpp"

#include <vector>

namespace zk_pow::reference {
namespace {

// raw holds one k-byte row per entry of indices, back to back; each row's noise depends on its
// global index, not its place in raw, and evaluate_tile checks raw's size before calling.
std::vector<std::int8_t> noisy_rows(std::span<const std::int8_t> raw, std::span<const std::uint64_t> indices,
                                    const Key& key, const Shape& shape, NoiseTag tag) {
  // The column pair tables depend only on key, k, rank and tag, so they are built once for all
  // rows.
  const NoisePairs pairs = noise_pairs(key, shape.k, shape.rank, tag);
  std::vector<std::int8_t> out;
  out.reserve(raw.size());
  for (std::size_t r = 0; r < indices.size(); ++r) {
    const auto row = noisy_row(raw.subspan(r * shape.k, shape.k), indices[r], key, shape.rank, pairs, tag);
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

}  // namespace

Fingerprint tile_fingerprint(std::span<const std::int8_t> a_rows, std::span<const std::int8_t> bt_rows,
                             std::uint64_t k, std::uint64_t rank) {
  // rank must divide k so that the slices q * rank .. (q + 1) * rank cover k exactly, e.g. k 4096
  // and rank 512 give 8 slices.
  require(k > 0 && rank > 0 && k % rank == 0, "k must be a positive multiple of rank");
  require(a_rows.size() % k == 0 && bt_rows.size() % k == 0, "rows must hold k bytes each");
  const std::uint64_t row_count = a_rows.size() / k, col_count = bt_rows.size() / k;
  // Cells keep growing across slices, so after slice q each holds the dot product over columns 0
  // .. (q + 1) * rank - 1, wrapped to 32 bits.
  std::vector<std::uint32_t> c(row_count * col_count, 0);
  Fingerprint fingerprint{};
  for (std::uint64_t q = 0; q < k / rank; ++q) {
    std::uint32_t x = 0;
    for (std::uint64_t r = 0; r < row_count; ++r) {
      for (std::uint64_t j = 0; j < col_count; ++j) {
        auto& cell = c[r * col_count + j];
        cell += dot_slice(a_rows.subspan(r * k, k), bt_rows.subspan(j * k, k), q * rank, (q + 1) * rank);
        // x becomes the XOR of every cell's running value after this slice and is folded into slot
        // q % 16.
        x ^= cell;
      }
    }
    fold(fingerprint, q, x);
  }
  return fingerprint;
}

quarn::Result<TileEvaluation> evaluate_tile(const Shape& shape, std::uint64_t tile, std::span<const std::int8_t> a_rows,
                                            std::span<const std::int8_t> bt_rows, const Key& attempt_key,
                                            const Key& b_seed) {
  QUARN_TRY_VOID(check_shape(shape));
  if (tile >= shape.tile_count()) {
    return quarn::Error::format("tile {} out of range ({} tiles)", tile, shape.tile_count());
  }
  // The supplied rows must follow the global indices that tile_rows and tile_cols give, in that
  // order.
  const std::vector<std::uint64_t> rows = tile_rows(shape, tile);
  const std::vector<std::uint64_t> cols = tile_cols(shape, tile);
  if (a_rows.size() != rows.size() * shape.k) {
    return quarn::Error::format("tile {} needs {} rows of A of {} bytes, got {} bytes", tile, rows.size(), shape.k,
                                a_rows.size());
  }
  if (bt_rows.size() != cols.size() * shape.k) {
    return quarn::Error::format("tile {} needs {} rows of B transposed of {} bytes, got {} bytes", tile, cols.size(),
                                shape.k, bt_rows.size());
  }
  const auto a_noisy = noisy_rows(a_rows, rows, attempt_key, shape, NoiseTag::A);
  const auto bt_noisy = noisy_rows(bt_rows, cols, b_seed, shape, NoiseTag::B);
  TileEvaluation evaluation;
  evaluation.fingerprint = tile_fingerprint(a_noisy, bt_noisy, shape.k, shape.rank);
  evaluation.digest = jackpot_digest(evaluation.fingerprint, attempt_key);
  return evaluation;
}

}  // namespace zk_pow::reference
