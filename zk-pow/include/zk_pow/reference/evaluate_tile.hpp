#pragma once
// One tile of one attempt evaluated from the tile's rows alone: what a
// verifier holding only the opened rows of A and B transposed recomputes.

#include "zk_pow/reference/fingerprint.hpp"
#include "zk_pow/reference/keys.hpp"
#include "zk_pow/reference/shape.hpp"

#include <quarn/error.hpp>

#include <cstdint>
#include <span>

namespace zk_pow::reference {

struct TileEvaluation {
  Fingerprint fingerprint{};
  Key digest{};
  friend bool operator==(const TileEvaluation&, const TileEvaluation&) = default;
};

// Fingerprint of the tile rows x cols from noisy rows: a_rows holds the
// noisy rows of A, bt_rows those of B transposed, k bytes each, in the order
// of the tile's element rows and columns. Preconditions: sizes as stated.
Fingerprint tile_fingerprint(std::span<const std::int8_t> a_rows, std::span<const std::int8_t> bt_rows,
                             std::uint64_t k, std::uint64_t rank);

// Tile t from the raw (committed) rows of A and of B transposed, in the order
// of tile_rows and tile_cols: adds the noise of each row (which needs only
// the row's index and the keys), runs the checkpoints and digests the
// fingerprint. Refuses an invalid shape, a tile number out of range and rows
// of the wrong size.
quarn::Result<TileEvaluation> evaluate_tile(const Shape& shape, std::uint64_t tile, std::span<const std::int8_t> a_rows,
                                            std::span<const std::int8_t> bt_rows, const Key& attempt_key,
                                            const Key& b_seed);

}  // namespace zk_pow::reference
