/*
 * Checks that `evaluate_tile`, given only one tile's rows of A and of B transposed, reproduces the
 * fingerprint, digest and hit record that `run_attempt` computes over the whole matrices. The
 * check covers both tilings and both ways of building A. A second test checks that `evaluate_tile`
 * refuses a tile index or row buffers that do not fit the shape, and names the problem in its
 * message.
 */
#include "zk_pow/reference/a_fill.hpp"
#include "zk_pow/reference/attempt.hpp"
#include "zk_pow/reference/evaluate_tile.hpp"
#include "zk_pow/reference/noise.hpp"
#include "zk_pow/reference/tail.hpp"

#include <gtest/gtest.h>

namespace zk_pow::reference {
namespace {

// The rows of a row-major matrix with `row_len` bytes per row, in the given order.
std::vector<std::int8_t> gather_rows(std::span<const std::int8_t> matrix, std::span<const std::uint64_t> rows,
                                     std::uint64_t row_len) {
  // Rows are copied in the order listed, not sorted. For example, rows {8, 0} with `row_len` 64
  // give bytes 512..575 followed by bytes 0..63.
  std::vector<std::int8_t> out;
  for (const auto r : rows) {
    const auto row = matrix.subspan(r * row_len, row_len);
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

Key filled_key(std::uint8_t byte) {
  Key key{};
  key.fill(byte);
  return key;
}

struct Case {
  const char* name;
  Shape shape;
  bool tail_a;
};

class EvaluateTile : public ::testing::TestWithParam<Case> {};

TEST_P(EvaluateTile, AgreesWithTheWholeAttempt) {
  const Shape& shape = GetParam().shape;
  // `job_keys` derives `b_seed` from the job key and the shape. The same seed later feeds both
  // `noisy_bt` and `evaluate_tile`.
  const JobKeys job = job_keys(filled_key(0x5A), shape);
  std::vector<std::int8_t> a;
  if (GetParam().tail_a) {
    LaneNonce nonce{};
    nonce.fill(3);
    // Tail mode gives a matrix that is zero except for a run of 16 values at slot 70. Dense mode
    // fills every byte with `a_fill` values.
    a = tail_matrix(shape.m, shape.k, 16, 70, tail_values(job.job_key, nonce, 0, 16));
  } else {
    a = a_fill(shape.m * shape.k, 11, 12);
  }
  // An all-0xFF target makes every digest a hit, so `run_attempt` records one hit per tile. That
  // is why both sizes must equal `tile_count()`.
  Key target{};
  target.fill(0xFF);
  const auto bt_noisy = noisy_bt(shape, job.b_seed);
  const AttemptOutcome outcome = run_attempt(shape, a, job, bt_noisy, target, HitSearch::All);
  ASSERT_EQ(outcome.fingerprints.size(), shape.tile_count());
  ASSERT_EQ(outcome.hits.size(), shape.tile_count());

  // `evaluate_tile` receives all-zero B rows, yet it must match `run_attempt` on `noisy_bt`. So
  // the noise has to be reapplied inside `evaluate_tile` from `job.b_seed`.
  const std::vector<std::int8_t> zero_b(shape.n * shape.k, 0);
  for (std::uint64_t t = 0; t < shape.tile_count(); ++t) {
    const auto rows = tile_rows(shape, t);
    const auto cols = tile_cols(shape, t);
    const auto evaluation = evaluate_tile(shape, t, gather_rows(a, rows, shape.k), gather_rows(zero_b, cols, shape.k),
                                          outcome.attempt_key, job.b_seed);
    ASSERT_TRUE(evaluation.ok()) << evaluation.error().joined();
    EXPECT_EQ(evaluation->fingerprint, outcome.fingerprints[t]) << "tile " << t;
    EXPECT_EQ(evaluation->digest, outcome.digests[t]) << "tile " << t;
    const TileOrigin origin = tile_origin(shape, t);
    // A hit record holds the tile index, the tile's first row and first column, and a final field
    // that is 0 here.
    EXPECT_EQ(outcome.hits[t], (HitRecord{static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(origin.row),
                                          static_cast<std::uint32_t>(origin.col), 0}));
  }
  // With every tile a hit, `HitSearch::First` must stop after exactly one record: tile 0's.
  EXPECT_EQ(run_attempt(shape, a, job, bt_noisy, target, HitSearch::First).hits,
            std::vector<HitRecord>{outcome.hits.front()});
}

// Shape fields are m, n, k, noise rank, tile height, tile width and tiling. Fragment shapes use
// 2x64 tiles. The lambda turns each case name into the test's name.
INSTANTIATE_TEST_SUITE_P(
    BothTilings, EvaluateTile,
    ::testing::Values(Case{"contiguous_dense", {32, 64, 128, 32, 16, 16, Tiling::Contiguous}, false},
                      Case{"contiguous_tail", {16, 48, 256, 64, 8, 16, Tiling::Contiguous}, true},
                      Case{"fragment_dense", {32, 512, 96, 32, 2, 64, Tiling::Fragment}, false},
                      Case{"fragment_tail", {16, 256, 128, 64, 2, 64, Tiling::Fragment}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EvaluateTileInput, RefusesWhatDoesNotFitTheTile) {
  // A 32x64 C cut into 16x16 tiles gives 2 * 4 = 8 tiles. Each tile needs 16 rows of k = 64 bytes,
  // or 1024 bytes, from each matrix.
  const Shape shape{32, 64, 64, 32, 16, 16, Tiling::Contiguous};
  const std::vector<std::int8_t> a_rows(16 * 64, 0), bt_rows(16 * 64, 0);
  const Key key{};
  // Tile 7 is the last valid index and tile 8 the first refused one.
  EXPECT_TRUE(evaluate_tile(shape, 7, a_rows, bt_rows, key, key).ok());
  EXPECT_EQ(evaluate_tile(shape, 8, a_rows, bt_rows, key, key).error().message(), "tile 8 out of range (8 tiles)");
  EXPECT_EQ(evaluate_tile(shape, 0, std::span(a_rows).first(100), bt_rows, key, key).error().message(),
            "tile 0 needs 16 rows of A of 64 bytes, got 100 bytes");
  EXPECT_EQ(evaluate_tile(shape, 0, a_rows, std::span(bt_rows).first(64), key, key).error().message(),
            "tile 0 needs 16 rows of B transposed of 64 bytes, got 64 bytes");
  // m = 40 is not a multiple of the tile height 16, so the shape itself is refused before any rows
  // are checked.
  const Shape bad{40, 64, 64, 32, 16, 16, Tiling::Contiguous};
  EXPECT_FALSE(evaluate_tile(bad, 0, a_rows, bt_rows, key, key).ok());
}

}  // namespace
}  // namespace zk_pow::reference
