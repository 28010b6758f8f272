// Shares mined by the CPU reference, proved by the miner's proof assembly,
// then judged by the verifier: genuine proofs pass, every corruption is
// rejected for its own reason.
#include "zk_pow/verify/verify_plain_proof.hpp"

#include "zk_pow/api/sanity_checks.hpp"
#include "zk_pow/gpu/proof.hpp"
#include "zk_pow/reference/a_fill.hpp"
#include "zk_pow/reference/attempt.hpp"
#include "zk_pow/reference/noise.hpp"
#include "zk_pow/reference/tail.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <utility>

namespace zk_pow::verify {
namespace {

using ffi::PlainProof;
using reference::Key;
using reference::Shape;
using reference::Tiling;

constexpr std::uint32_t kEasyNbits = 0x2100ffff;  // bound saturates: every tile meets it
constexpr std::uint32_t kHalfNbits = 0x1f010000;  // 2^240 times the tile work
constexpr std::uint32_t kHardNbits = 0x03000001;  // target 1

// m 32, n 64, k 2048, rank 1024, with 16 by 16 tiles: 2 by 4 tiles numbered along n. Tile 4 starts
// at row 16, column 0, and tile 5 at row 16, column 16.
constexpr Shape kContiguous{32, 64, 2048, 1024, 16, 16, Tiling::Contiguous};
constexpr Shape kShortRows{32, 64, 128, 32, 16, 16, Tiling::Contiguous};
constexpr Shape kFragment{32, 256, 128, 32, 2, 64, Tiling::Fragment};

// A fixed 76-byte header where byte i is i*13+1 mod 256, so every call derives the same job key
// for a given shape.
std::array<std::uint8_t, 76> test_header() {
  std::array<std::uint8_t, 76> h;
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return h;
}

// Rewrites a list as offsets from its first element, so 16..31 becomes 0..15; the list must be
// non-empty.
std::vector<std::uint32_t> relative(const std::vector<std::uint64_t>& list) {
  std::vector<std::uint32_t> out;
  for (const auto v : list) out.push_back(static_cast<std::uint32_t>(v - list.front()));
  return out;
}

// Describes a shape as the miner's configuration: tile 0's rows and columns as offsets, plus k and
// the noise rank. Its bytes enter the job key, so the key depends on them.
api::MiningConfiguration configuration_of(const Shape& shape) {
  api::MiningConfiguration c;
  c.rows_pattern = api::PeriodicPattern::from_list(relative(reference::tile_rows(shape, 0))).value();
  c.cols_pattern = api::PeriodicPattern::from_list(relative(reference::tile_cols(shape, 0))).value();
  c.k = static_cast<std::uint32_t>(shape.k);
  c.noise_rank = static_cast<std::uint16_t>(shape.rank);
  return c;
}

// Packs the shape and job key into the proof builder's geometry, with the flag set for the
// fragment tiling.
gpu::proof::HitGeometry geometry_of(const Shape& shape, const Key& job_key) {
  return {shape.m, shape.n, shape.k, shape.rank, shape.h, shape.w, shape.tiling == Tiling::Fragment, job_key};
}

Key all_ones() {
  Key k;
  k.fill(0xFF);
  return k;
}

// Views the signed matrix bytes as unsigned for the Merkle builders; the size stays the same.
std::span<const std::uint8_t> bytes_of(std::span<const std::int8_t> v) {
  return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()};
}

// One attempt of a job, every tile's digest known from the reference.
struct Attempt {
  std::array<std::uint8_t, 76> header = test_header();
  Shape shape;
  Key job_key{};
  std::vector<std::int8_t> a;
  std::vector<std::int8_t> bt;  // B transposed, as committed
  // Holds the attempt key and each tile's digest, indexed by tile number, which accepted tiles are
  // compared against.
  reference::AttemptOutcome outcome;
};

// bt empty: the miner's all-zero B.
Attempt run(const Shape& shape, std::vector<std::int8_t> a, std::vector<std::int8_t> bt = {}) {
  Attempt at;
  at.shape = shape;
  // Derived from the header and configuration bytes, the same way run_tail() derives the key it
  // uses for the tail values.
  at.job_key = reference::job_key(at.header, configuration_of(shape).to_bytes());
  at.a = std::move(a);
  // The default B^T is n*k zero bytes.
  at.bt = bt.empty() ? std::vector<std::int8_t>(shape.n * shape.k, 0) : std::move(bt);
  // b_root commits to B^T as given. b_seed depends on that root, so it can only be filled after
  // the root exists.
  reference::JobKeys job{at.job_key, reference::matrix_root(at.job_key, at.bt), {}};
  job.b_seed = reference::b_seed(job.job_key, job.b_root);
  auto bt_noisy = reference::noisy_bt(shape, job.b_seed);  // E_B of the zero B ...
  for (std::size_t i = 0; i < bt_noisy.size(); ++i) {      // ... plus B itself
    // Bytes are added through uint8_t, so the sum wraps modulo 256.
    bt_noisy[i] = static_cast<std::int8_t>(static_cast<std::uint8_t>(bt_noisy[i]) + static_cast<std::uint8_t>(at.bt[i]));
  }
  // Uses an all-0xFF bound with HitSearch::All, so the outcome has a digest for each tile.
  at.outcome = reference::run_attempt(shape, at.a, job, bt_noisy, all_ones(), reference::HitSearch::All);
  return at;
}

constexpr std::uint64_t kTailLen = 16;

reference::TailValues tail_values_of(const Key& job_key) {
  // Uses a fixed lane nonce and count with kTailLen values. The same job key yields the same tail,
  // which is how run_tail() and tail_proof() agree.
  return reference::tail_values(job_key, reference::LaneNonce{1, 2, 3}, 5, kTailLen);
}

// A tail-mode attempt, as the engine mines: the tail at `slot`.
Attempt run_tail(const Shape& shape, std::uint64_t slot) {
  // Derives the key run() will derive, so the tail written into A is the one tail_proof() opens. B
  // stays zero.
  const Key job_key = reference::job_key(test_header(), configuration_of(shape).to_bytes());
  return run(shape, reference::tail_matrix(shape.m, shape.k, kTailLen, slot, tail_values_of(job_key)));
}

gpu::ProofGpuData hit_of(const Shape& shape, std::uint64_t tile) {
  // Fills the GPU hit record the proof builder reads: the tile number, its first row and column,
  // and a zero last field.
  const auto origin = reference::tile_origin(shape, tile);
  return {static_cast<std::uint32_t>(tile), static_cast<std::uint32_t>(origin.row),
          static_cast<std::uint32_t>(origin.col), 0};
}

// The miner's tail-mode proof of one tile.
PlainProof tail_proof(const Attempt& at, std::uint64_t slot, std::uint64_t tile) {
  // Both caches are keyed by the job key: one for the tail-only A, and one for the all-zero n by k
  // B that run() committed by default.
  const auto tail_cache = gpu::proof::TailAMerkleCache::create(at.shape.m, at.shape.k, at.job_key, kTailLen);
  const auto zero_b = gpu::proof::ZeroMatrixMerkleCache::create(at.shape.n, at.shape.k, at.job_key);
  const auto values = tail_values_of(at.job_key);
  const std::span<const std::uint8_t> tail(reinterpret_cast<const std::uint8_t*>(values.data()), values.size());
  // Passes the same tail bytes and slot that run_tail() placed, so the proof opens what the
  // attempt committed.
  return tail_cache.build_proof(geometry_of(at.shape, at.job_key), hit_of(at.shape, tile), tail, slot, zero_b).value();
}

// The general builder's proof of rows of A and B^T as they are.
PlainProof general_proof(const Attempt& at, const std::vector<std::uint64_t>& a_rows,
                         const std::vector<std::uint64_t>& bt_rows) {
  using gpu::proof::build_matrix_proof_flat;
  const Shape& s = at.shape;
  // Opens exactly the listed rows of A and B^T without checking that they form a tile, with no MoE
  // parameters.
  return PlainProof{s.m, s.n, s.k, s.rank, build_matrix_proof_flat(bytes_of(at.a), s.m, s.k, at.job_key, a_rows).value(),
                    build_matrix_proof_flat(bytes_of(at.bt), s.n, s.k, at.job_key, bt_rows).value(), std::nullopt};
}

void expect_accepted_as(const Verdict& verdict, const Attempt& at, std::uint64_t tile) {
  // Prints the reason and detail on refusal. This ASSERT returns only from the helper, so callers
  // that then read accepted_tile must check accepted() themselves.
  ASSERT_TRUE(verdict.accepted()) << reason_text(*verdict.reason) << ": " << verdict.detail;
  EXPECT_EQ(verdict.accepted_tile->tile, tile);
  EXPECT_EQ(verdict.accepted_tile->job_key, at.job_key);
  EXPECT_EQ(verdict.accepted_tile->attempt_key, at.outcome.attempt_key);
  // The digest must be the reference's digest for this very tile.
  EXPECT_EQ(verdict.accepted_tile->digest, at.outcome.digests[tile]);
}

TEST(VerifyPlainProof, AcceptsTheMinersTailProofUnderBothTilings) {
  for (const Shape& shape : {kContiguous, kShortRows, kFragment}) {
    // Uses slot 2*64+9 = 137, and for each shape proves the first tile, one past the middle, and
    // the last.
    const std::uint64_t slot = 2 * 64 + 9;
    const Attempt at = run_tail(shape, slot);
    for (const std::uint64_t tile : {std::uint64_t{0}, shape.tile_count() / 2 + 1, shape.tile_count() - 1}) {
      SCOPED_TRACE(::testing::Message() << "k " << shape.k << " tile " << tile);
      expect_accepted_as(verify_plain_proof(at.header, kEasyNbits, tail_proof(at, slot, tile)), at, tile);
    }
  }
}

TEST(VerifyPlainProof, AcceptsExactlyTheTilesWhoseDigestMeetsTheBound) {
  const std::uint64_t slot = 7;
  const Attempt at = run_tail(kShortRows, slot);
  // The bound derived from kHalfNbits for this configuration, as little-endian bytes to compare
  // with digests.
  const Key bound = api::u256_to_le_bytes(
      api::sanity_checks::extract_difficulty_bound(kHalfNbits, configuration_of(kShortRows)));
  std::size_t hits = 0;
  for (std::uint64_t tile = 0; tile < kShortRows.tile_count(); ++tile) {
    const bool hit = reference::is_hit(at.outcome.digests[tile], bound);
    hits += hit;
    const Verdict verdict = verify_plain_proof(at.header, kHalfNbits, tail_proof(at, slot, tile));
    // Acceptance must match the reference's hit test exactly, tile by tile.
    EXPECT_EQ(verdict.accepted(), hit) << "tile " << tile;
    if (!hit) {
      EXPECT_EQ(verdict.reason, RejectReason::AboveTarget);
    }
  }
  // Requires at least one hit and one miss, so both outcomes are exercised at this difficulty.
  EXPECT_GT(hits, 0u);
  EXPECT_LT(hits, kShortRows.tile_count());
}

TEST(VerifyPlainProof, AcceptsADenseAAndAnyBWhenAskedTo) {
  // The puzzle accepts any B: its opened rows plus E_B are the noisy rows.
  const auto a = reference::a_fill(kContiguous.m * kContiguous.k, 11, 12);
  const auto bt = reference::a_fill(kContiguous.n * kContiguous.k, 13, 14);
  const Attempt at = run(kContiguous, a, bt);
  const std::uint64_t tile = 5;
  const PlainProof proof =
      general_proof(at, reference::tile_rows(kContiguous, tile), reference::tile_cols(kContiguous, tile));
  // BMatrix::Any lets the opened B^T rows be anything.
  expect_accepted_as(verify_plain_proof(at.header, kEasyNbits, proof, VerifyLimits{.b = BMatrix::Any}), at, tile);
  // The miners of this chain multiply by the zero B, and that is what is held by default.
  const Verdict zero_b = verify_plain_proof(at.header, kEasyNbits, proof);
  // By default B must be zero, so the same proof fails as BadOpening.
  EXPECT_EQ(zero_b.reason, RejectReason::BadOpening) << zero_b.detail;
}

TEST(VerifyPlainProof, RefusesANonZeroBWhoseOpenedRowsAreZero) {
  // B is zero on the tile's columns only: the opened leaves pass as zero, the root does not.
  const Shape& s = kContiguous;
  const std::uint64_t tile = 5;  // columns 16..31: B^T bytes 32 KiB .. 64 KiB
  std::vector<std::int8_t> bt(s.n * s.k, 0);
  // The last byte of B^T lies in row 63, outside the opened rows 16..31. So every opened leaf is
  // zero, yet the root is not the zero root.
  bt.back() = 1;
  // A holds a tail at slot 3, so only B departs from a miner's attempt.
  const Attempt at = run(s, reference::tail_matrix(s.m, s.k, kTailLen, 3, tail_values_of(reference::job_key(test_header(), configuration_of(s).to_bytes()))), bt);
  const PlainProof proof = general_proof(at, reference::tile_rows(s, tile), reference::tile_cols(s, tile));
  ASSERT_TRUE(verify_plain_proof(at.header, kEasyNbits, proof, VerifyLimits{.b = BMatrix::Any}).accepted());
  const Verdict verdict = verify_plain_proof(at.header, kEasyNbits, proof);
  EXPECT_EQ(verdict.reason, RejectReason::BadOpening) << verdict.detail;
  // The detail names the all-zero check.
  EXPECT_NE(verdict.detail.find("all-zero"), std::string::npos) << verdict.detail;
}

TEST(VerifyPlainProof, AcceptsEveryTileOfASmallShapeAsItsOwnTile) {
  for (const Shape& shape : {kShortRows, kFragment}) {
    const std::uint64_t slot = 21;
    const Attempt at = run_tail(shape, slot);
    std::set<std::pair<std::uint64_t, std::uint64_t>> origins;
    for (std::uint64_t tile = 0; tile < shape.tile_count(); ++tile) {
      SCOPED_TRACE(::testing::Message() << "tile " << tile << " of " << shape.tile_count());
      const Verdict verdict =
          verify_plain_proof(at.header, kEasyNbits, tail_proof(at, slot, tile), VerifyLimits{.expected_shape = shape});
      expect_accepted_as(verdict, at, tile);
      // Skipped on refusal, because accepted_tile is read only after acceptance.
      if (!verdict.accepted()) continue;
      const auto origin = reference::tile_origin(shape, tile);
      EXPECT_EQ(verdict.accepted_tile->first_row, origin.row);
      EXPECT_EQ(verdict.accepted_tile->first_col, origin.col);
      origins.emplace(origin.row, origin.col);
    }
    // All origins must be distinct, so no two tile numbers map to the same first row and column.
    EXPECT_EQ(origins.size(), shape.tile_count());
  }
}

// A genuine proof sent again with its sizes changed (and the opening's leaf
// count made to fit) must not pass for another tile: an opening of the zero B
// replayed with another n keeps its root, which is not the zero root of the
// new size, and a pool that serves one shape refuses every other one first.
struct Replay {
  const char* name;
  std::function<void(PlainProof&)> change;
};

class ReplayedShare : public ::testing::TestWithParam<Replay> {};

TEST_P(ReplayedShare, IsRefused) {
  // Static, so the attempt and the genuine proof are built once for all replays.
  static const std::uint64_t slot = 17 * 64 + 2;
  static const Attempt at = run_tail(kContiguous, slot);
  static const std::uint64_t tile = 4;  // rows 16..31, columns 0..15: numbered by n
  static const PlainProof genuine = tail_proof(at, slot, tile);
  ASSERT_TRUE(verify_plain_proof(at.header, kEasyNbits, genuine).accepted());

  PlainProof replay = genuine;
  GetParam().change(replay);
  // Leaf counts are recomputed as bytes/1024 rounded up, so the changed size is the only lie. For
  // example, n 48 gives 48*2048/1024 = 96 leaves.
  replay.a.merkle.leaf_count = (replay.m * replay.k + 1023) / 1024;
  replay.bt.merkle.leaf_count = (replay.n * replay.k + 1023) / 1024;
  const Verdict any_shape = verify_plain_proof(at.header, kEasyNbits, replay);
  EXPECT_FALSE(any_shape.accepted()) << "accepted as tile " << any_shape.accepted_tile->tile;
  // With kContiguous expected, any size change is refused as ShapeMismatch.
  const Verdict served = verify_plain_proof(at.header, kEasyNbits, replay, VerifyLimits{.expected_shape = kContiguous});
  EXPECT_EQ(served.reason, RejectReason::ShapeMismatch) << served.detail;
}

// Each replay changes n, k or the rank, or trims B^T to half its opened rows.
INSTANTIATE_TEST_SUITE_P(
    OtherSizes, ReplayedShare,
    ::testing::Values(Replay{"NMinus16", [](PlainProof& p) { p.n -= 16; }},
                      Replay{"NMinus32", [](PlainProof& p) { p.n -= 32; }},
                      Replay{"NPlus16", [](PlainProof& p) { p.n += 16; }},
                      Replay{"NDoubled", [](PlainProof& p) { p.n *= 2; }},
                      Replay{"KHalved", [](PlainProof& p) { p.k /= 2; }},
                      Replay{"RankHalved", [](PlainProof& p) { p.noise_rank /= 2; }},
                      Replay{"TileOfEightColumns",
                             [](PlainProof& p) {
                               // Keeps 8 of the 16 B^T rows. Each 2048-byte row spans two
                               // 1024-byte leaves, so 16 leaves and 16 indices remain.
                               p.bt.row_indices.resize(8);
                               p.bt.merkle.leaves.resize(16);
                               p.bt.merkle.leaf_indices.resize(16);
                             }}),
    [](const auto& info) { return info.param.name; });

TEST(VerifyPlainProof, ReplayWithAnotherMKeepsItsTileAndAttempt) {
  // m does not number the tile: a replay with another m is the same share
  // (same attempt key, same first row and column), which the pool keys on.
  const std::uint64_t slot = 17 * 64 + 2;
  const Attempt at = run_tail(kContiguous, slot);
  PlainProof replay = tail_proof(at, slot, 4);
  replay.m = 48;
  // 48*2048/1024 = 96 leaves for the claimed m.
  replay.a.merkle.leaf_count = 48 * kContiguous.k / 1024;
  const Verdict verdict = verify_plain_proof(at.header, kEasyNbits, replay);
  // Acceptance is allowed here. If the replay is accepted, it must be the same tile 4 share:
  // attempt key unchanged, first row 16, first column 0.
  if (verdict.accepted()) {
    EXPECT_EQ(verdict.accepted_tile->attempt_key, at.outcome.attempt_key);
    EXPECT_EQ(verdict.accepted_tile->first_row, 16u);
    EXPECT_EQ(verdict.accepted_tile->first_col, 0u);
  }
  // A pool serving kContiguous still refuses the changed m.
  EXPECT_EQ(verify_plain_proof(at.header, kEasyNbits, replay, VerifyLimits{.expected_shape = kContiguous}).reason,
            RejectReason::ShapeMismatch);
}

TEST(VerifyPlainProof, AsksForTheZeroRootOnlyForAShareThatMeetsItsBound) {
  const std::uint64_t slot = 7;
  const Attempt at = run_tail(kShortRows, slot);
  int asked = 0;
  // Counts the calls and checks that the request is for this job key and n*k = 64*128 = 8192
  // bytes.
  const ZeroRootSource source = [&](const Key& job_key, std::uint64_t bytes) {
    ++asked;
    EXPECT_EQ(job_key, at.job_key);
    EXPECT_EQ(bytes, kShortRows.n * kShortRows.k);
    return reference::zero_matrix_root(job_key, bytes);
  };
  // Under target 1 the share fails the bound before any zero root is requested.
  EXPECT_EQ(verify_plain_proof(at.header, kHardNbits, tail_proof(at, slot, 1), {}, source).reason,
            RejectReason::AboveTarget);
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(verify_plain_proof(at.header, kEasyNbits, tail_proof(at, slot, 1), {}, source).accepted());
  // A passing share asks for the zero root exactly once.
  EXPECT_EQ(asked, 1);
}

TEST(VerifyPlainProof, RefusesRowsThatAreNoTilePosition) {
  const Attempt at = run_tail(kContiguous, 0);
  std::vector<std::uint64_t> rows, cols;
  // Rows 8..23 are contiguous but cross the 16-row tile boundary, so they start no tile.
  for (std::uint64_t i = 0; i < 16; ++i) rows.push_back(8 + i), cols.push_back(i);
  const Verdict verdict = verify_plain_proof(at.header, kEasyNbits, general_proof(at, rows, cols));
  EXPECT_EQ(verdict.reason, RejectReason::InconsistentRows) << verdict.detail;
}

TEST(VerifyPlainProof, RefusesATileBeyondItsWorkLimit) {
  const std::uint64_t slot = 3;
  const Attempt at = run_tail(kContiguous, slot);
  // Sets the first field of VerifyLimits to 1000, which the kContiguous tile exceeds.
  const Verdict verdict = verify_plain_proof(at.header, kEasyNbits, tail_proof(at, slot, 0), VerifyLimits{1000});
  EXPECT_EQ(verdict.reason, RejectReason::Unsupported);
}

// Everything a share carries, so a corruption can change the header or nbits as well as the proof.
struct Submission {
  std::array<std::uint8_t, 76> header;
  std::uint32_t nbits;
  PlainProof proof;
};

struct Corruption {
  const char* name;
  std::function<void(Submission&)> corrupt;
  RejectReason reason;
};

class CorruptedShare : public ::testing::TestWithParam<Corruption> {};

TEST_P(CorruptedShare, IsRejectedForItsReason) {
  static const std::uint64_t slot = 33 * 64 + 5;  // in chunk 33: inside the rows of tile 5 (rows 16..31)
  static const Attempt at = run_tail(kContiguous, slot);
  static const PlainProof genuine = tail_proof(at, slot, 5);
  // The genuine proof must pass, so each refusal below comes only from its corruption.
  ASSERT_TRUE(verify_plain_proof(at.header, kEasyNbits, genuine).accepted());

  Submission s{at.header, kEasyNbits, genuine};
  GetParam().corrupt(s);
  const Verdict verdict = verify_plain_proof(s.header, s.nbits, s.proof);
  EXPECT_EQ(verdict.reason, GetParam().reason) << verdict.detail;
  // Each refusal must explain itself in detail.
  EXPECT_FALSE(verdict.detail.empty());
}

// Byte flips, broken paths, lying leaf counts, a changed header, rank or m, and a leaf without an
// index give BadOpening. Row lists that no longer form tile 5 or match the leaf indices give
// InconsistentRows. A harder or zero nbits gives AboveTarget. Sizes outside the checked ranges
// give ShapeMismatch, and MoE parameters give Unsupported.
INSTANTIATE_TEST_SUITE_P(
    Corruptions, CorruptedShare,
    ::testing::Values(
        Corruption{"LeafByteOfA", [](Submission& s) { s.proof.a.merkle.leaves[1][100] ^= 1; },
                   RejectReason::BadOpening},
        Corruption{"TailByteOfA", [](Submission& s) { s.proof.a.merkle.leaves[1][5 * 16] ^= 1; },
                   RejectReason::BadOpening},
        Corruption{"LeafByteOfBt", [](Submission& s) { s.proof.bt.merkle.leaves.back()[1023] ^= 0x80; },
                   RejectReason::BadOpening},
        Corruption{"SiblingOfA", [](Submission& s) { s.proof.a.merkle.siblings.front()[0] ^= 1; },
                   RejectReason::BadOpening},
        Corruption{"SiblingOfBt", [](Submission& s) { s.proof.bt.merkle.siblings.back()[31] ^= 1; },
                   RejectReason::BadOpening},
        Corruption{"MissingSibling", [](Submission& s) { s.proof.a.merkle.siblings.pop_back(); },
                   RejectReason::BadOpening},
        Corruption{"SwappedRoots", [](Submission& s) { std::swap(s.proof.a.merkle.root, s.proof.bt.merkle.root); },
                   RejectReason::BadOpening},
        Corruption{"LyingLeafCountOfA", [](Submission& s) { s.proof.a.merkle.leaf_count += 1; },
                   RejectReason::BadOpening},
        Corruption{"LyingLeafCountOfBt", [](Submission& s) { s.proof.bt.merkle.leaf_count = 1u << 20; },
                   RejectReason::BadOpening},
        Corruption{"AnotherHeader", [](Submission& s) { s.header[40] ^= 1; }, RejectReason::BadOpening},
        Corruption{"AnotherNoiseRank", [](Submission& s) { s.proof.noise_rank = 512; }, RejectReason::BadOpening},
        Corruption{"MoreRowsOfA", [](Submission& s) { s.proof.m = 48; }, RejectReason::BadOpening},
        Corruption{"RowIndexOfA", [](Submission& s) { s.proof.a.row_indices[3] += 1; },
                   RejectReason::InconsistentRows},
        Corruption{"ShiftedRowsOfBt", [](Submission& s) { for (auto& r : s.proof.bt.row_indices) ++r; },
                   RejectReason::InconsistentRows},
        Corruption{"RowOutsideA", [](Submission& s) { s.proof.a.row_indices.back() = 1u << 30; },
                   RejectReason::InconsistentRows},
        Corruption{"TruncatedRowsOfA", [](Submission& s) { s.proof.a.row_indices.pop_back(); },
                   RejectReason::InconsistentRows},
        Corruption{"NoRowsOfBt", [](Submission& s) { s.proof.bt.row_indices.clear(); },
                   RejectReason::InconsistentRows},
        Corruption{"ExtraLeafIndex",
                   [](Submission& s) {
                     // Adds index 64 with an empty leaf, so the leaf indices no longer match the
                     // opened rows. Compare a leaf with no index, which is BadOpening.
                     s.proof.a.merkle.leaf_indices.push_back(64);
                     s.proof.a.merkle.leaves.emplace_back();
                   },
                   RejectReason::InconsistentRows},
        Corruption{"LeafWithoutIndex", [](Submission& s) { s.proof.a.merkle.leaves.emplace_back(); },
                   RejectReason::BadOpening},
        Corruption{"HarderNbits", [](Submission& s) { s.nbits = kHardNbits; }, RejectReason::AboveTarget},
        Corruption{"ZeroNbits", [](Submission& s) { s.nbits = 0; }, RejectReason::AboveTarget},
        Corruption{"RankNotAPowerOfTwo", [](Submission& s) { s.proof.noise_rank = 48; }, RejectReason::ShapeMismatch},
        Corruption{"RankBelow32", [](Submission& s) { s.proof.noise_rank = 16; }, RejectReason::ShapeMismatch},
        Corruption{"KNotAMultipleOfRank", [](Submission& s) { s.proof.k = 2048 + 64; }, RejectReason::ShapeMismatch},
        Corruption{"KBeyond32Bits", [](Submission& s) { s.proof.k += std::uint64_t{1} << 32; },
                   RejectReason::ShapeMismatch},
        Corruption{"ZeroRowsOfBt", [](Submission& s) { s.proof.n = 0; }, RejectReason::ShapeMismatch},
        Corruption{"HugeMatrices", [](Submission& s) { s.proof.m = std::uint64_t{1} << 60; },
                   RejectReason::ShapeMismatch},
        Corruption{"SingleChunkB",
                   [](Submission& s) {
                     // One B^T row of 1024 bytes, a single leaf.
                     s.proof.n = 1;
                     s.proof.k = 1024;
                   },
                   RejectReason::ShapeMismatch},
        Corruption{"MoEParameters", [](Submission& s) { s.proof.moe = ffi::MoEProofParams{}; },
                   RejectReason::Unsupported}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zk_pow::verify
