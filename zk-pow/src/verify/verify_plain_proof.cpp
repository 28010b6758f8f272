/*
 * Decides whether a plain proof shows one tile of A·B^T meeting the share difficulty. The cheap
 * checks come first: sizes, expected shape, row lists, leaf counts and leaf coverage. Next come
 * the tile layout, the tile number and the work limit. Only then does it rebuild the mining
 * configuration and job key, verify both Merkle openings, and evaluate the tile with keys chained
 * from the two roots. The digest must not exceed the bound from share_nbits. Every failure maps to
 * a RejectReason; on acceptance the verdict carries the tile, the keys, the digest and the bound.
 */
#include "zk_pow/verify/verify_plain_proof.hpp"

#include "opened_rows.hpp"
#include "tile_layout.hpp"

#include "zk_pow/api/sanity_checks.hpp"
#include "zk_pow/reference/evaluate_tile.hpp"
#include "zk_pow/reference/keys.hpp"

#include <quarn_blake3/merkle.hpp>

#include <algorithm>
#include <bit>
#include <string>

namespace zk_pow::verify {
namespace {

using ffi::MatrixMerkleProof;
using ffi::PlainProof;

constexpr std::uint64_t kChunkLen = quarn_blake3::kChunkLen;

// The error's context chain is joined into a single message.
Verdict reject(RejectReason reason, const quarn::Error& error) { return Verdict::reject(reason, error.joined()); }

// The sizes must describe a puzzle instance that a configuration can name
// (k in 32 bits, the rank in 16) and whose matrices span at least two chunks:
// a single-chunk tree has no parent node and is never mined.
quarn::Result<void> check_sizes(const PlainProof& p) {
  if (p.m == 0 || p.n == 0 || p.k == 0 || p.noise_rank == 0) {
    return quarn::Error::format("zero dimension (m={}, n={}, k={}, noise_rank={})", p.m, p.n, p.k, p.noise_rank);
  }
  if (p.k > UINT32_MAX) return quarn::Error::format("k = {} does not fit the configuration's 32 bits", p.k);
  // Because the rank must be a power of two, this admits 32 through 32768.
  if (p.noise_rank > UINT16_MAX || p.noise_rank < 32 || !std::has_single_bit(p.noise_rank)) {
    return quarn::Error::format("noise rank {} is not a power of two from 32 to 32768", p.noise_rank);
  }
  if (p.k % p.noise_rank != 0) {
    return quarn::Error::format("k = {} is not a multiple of the noise rank {}", p.k, p.noise_rank);
  }
  // This overflow guard must precede the m*k and n*k products that follow.
  if (p.m > UINT64_MAX / p.k || p.n > UINT64_MAX / p.k) {
    return quarn::Error::format("matrices of {}x{} and {}x{} bytes are larger than 2^64", p.m, p.k, p.n, p.k);
  }
  // For example, m=1 and k=1024 make exactly one chunk and are refused.
  if (p.m * p.k <= kChunkLen || p.n * p.k <= kChunkLen) {
    return quarn::Error::format("A ({} bytes) and B ({} bytes) must each span more than one 1024-byte chunk",
                                p.m * p.k, p.n * p.k);
  }
  return quarn::ok();
}

std::string describe(const reference::Shape& s) {
  return fmt::format("m={} n={} k={} rank={} tile {}x{}{}", s.m, s.n, s.k, s.rank, s.h, s.w,
                     s.tiling == reference::Tiling::Fragment ? " (fragment)" : "");
}

// The sizes the expected shape fixes before any row list is read.
quarn::Result<void> check_expected_sizes(const PlainProof& p, const reference::Shape& expected) {
  if (p.m != expected.m || p.n != expected.n || p.k != expected.k || p.noise_rank != expected.rank) {
    return quarn::Error::format("a proof of m={} n={} k={} rank={} where {} is expected", p.m, p.n, p.k, p.noise_rank,
                                describe(expected));
  }
  // The row counts must equal the expected tile height and width.
  if (p.a.row_indices.size() != expected.h || p.bt.row_indices.size() != expected.w) {
    return quarn::Error::format("a tile of {}x{} rows where {} is expected", p.a.row_indices.size(),
                                p.bt.row_indices.size(), describe(expected));
  }
  return quarn::ok();
}

bool all_zero(const quarn_blake3::merkle::MerkleProof& opening) {
  for (const auto& leaf : opening.leaves) {
    // Every byte of every opened leaf is checked, including padding past the matrix.
    if (std::any_of(leaf.begin(), leaf.end(), [](std::uint8_t b) { return b != 0; })) return false;
  }
  return true;
}

// Non-empty, in range and strictly ascending: this is what tile_layout and check_leaves_cover_rows
// assume.
quarn::Result<void> check_row_list(std::span<const std::uint64_t> rows, std::uint64_t row_count, const char* what) {
  if (rows.empty()) return quarn::Error::format("no rows of {} listed", what);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] >= row_count) return quarn::Error::format("row {} of {} outside its {} rows", rows[i], what, row_count);
    if (i > 0 && rows[i] <= rows[i - 1]) return quarn::Error::format("rows of {} are not strictly ascending", what);
  }
  return quarn::ok();
}

quarn::Result<void> check_opening(const MatrixMerkleProof& proof, std::uint64_t row_count, std::uint64_t k,
                                  const quarn_blake3::Key& job_key, const char* what) {
  // check_sizes has already ensured this product fits in 64 bits.
  const std::uint64_t bytes = row_count * k;
  // The leaf count is the rounded-up chunk count; 2500 bytes, for example, give 3 leaves.
  QUARN_TRY_VOID(quarn_blake3::merkle::verify_multileaf_proof(proof.merkle, job_key, (bytes + kChunkLen - 1) / kChunkLen)
                     .context(fmt::format("opening of {}", what)));
  return check_zero_extension(proof.merkle, bytes).context(fmt::format("opening of {}", what));
}

}  // namespace

Verdict verify_plain_proof(std::span<const std::uint8_t, 76> header, std::uint32_t share_nbits, const PlainProof& proof,
                           const VerifyLimits& limits, const ZeroRootSource& zero_root) {
  if (proof.moe.has_value()) {
    return Verdict::reject(RejectReason::Unsupported, "MoE proof parameters have no meaning for this puzzle");
  }
  // Later arithmetic relies on check_sizes, so it runs before anything else.
  if (auto sizes = check_sizes(proof); !sizes) return reject(RejectReason::ShapeMismatch, sizes.error());
  if (limits.expected_shape) {
    if (auto r = check_expected_sizes(proof, *limits.expected_shape); !r) {
      return reject(RejectReason::ShapeMismatch, r.error());
    }
  }

  const auto& a_rows = proof.a.row_indices;
  const auto& bt_rows = proof.bt.row_indices;
  if (auto r = check_row_list(a_rows, proof.m, "A"); !r) return reject(RejectReason::InconsistentRows, r.error());
  if (auto r = check_row_list(bt_rows, proof.n, "B^T"); !r) return reject(RejectReason::InconsistentRows, r.error());
  // A mismatched count is reported as BadOpening here, before check_leaves_cover_rows would report
  // it as InconsistentRows.
  for (const auto* opening : {&proof.a.merkle, &proof.bt.merkle}) {
    if (opening->leaves.size() != opening->leaf_indices.size()) {
      return Verdict::reject(RejectReason::BadOpening,
                             fmt::format("{} leaves for {} leaf indices in the opening of {}", opening->leaves.size(),
                                         opening->leaf_indices.size(), opening == &proof.a.merkle ? "A" : "B^T"));
    }
  }
  // Coverage is checked before any hashing, and it is the precondition of opened_rows.
  if (auto r = check_leaves_cover_rows(proof.a.merkle, a_rows, proof.k); !r) {
    return reject(RejectReason::InconsistentRows, r.error().context("A"));
  }
  if (auto r = check_leaves_cover_rows(proof.bt.merkle, bt_rows, proof.k); !r) {
    return reject(RejectReason::InconsistentRows, r.error().context("B^T"));
  }

  auto layout = tile_layout(a_rows, bt_rows, proof.m, proof.n, proof.k, proof.noise_rank);
  if (!layout) return reject(RejectReason::InconsistentRows, layout.error());
  const reference::Shape& shape = layout->shape;
  if (auto r = reference::check_shape(shape); !r) return reject(RejectReason::ShapeMismatch, r.error());
  // The whole shape is compared, including the tiling, h and w.
  if (limits.expected_shape && shape != *limits.expected_shape) {
    return Verdict::reject(RejectReason::ShapeMismatch, fmt::format("a proof of {} where {} is expected", describe(shape),
                                                                    describe(*limits.expected_shape)));
  }
  auto tile = tile_number(shape, a_rows.front(), bt_rows.front());
  if (!tile) return reject(RejectReason::InconsistentRows, tile.error());
  // The product is taken in 128 bits so it cannot wrap. It is checked against the limit before any
  // Merkle or tile work.
  const unsigned __int128 work = static_cast<unsigned __int128>(a_rows.size()) * bt_rows.size() * proof.k;
  if (work > limits.max_tile_work) {
    return Verdict::reject(RejectReason::Unsupported,
                           fmt::format("a {}x{} tile at k = {} is more work than the verifier's limit of {}",
                                       a_rows.size(), bt_rows.size(), proof.k, limits.max_tile_work));
  }

  // Only the opened leaves are checked here. The root is compared with the all-zero root after the
  // digest test.
  if (limits.b == BMatrix::Zero && !all_zero(proof.bt.merkle)) {
    return Verdict::reject(RejectReason::BadOpening, "the opened rows of B^T are not zero");
  }

  // The configuration is rebuilt from the proof. The job key derived from it and the header is the
  // key both openings are verified under.
  api::MiningConfiguration configuration;
  configuration.rows_pattern = layout->rows_pattern;
  configuration.cols_pattern = layout->cols_pattern;
  configuration.k = static_cast<std::uint32_t>(proof.k);
  configuration.noise_rank = static_cast<std::uint16_t>(proof.noise_rank);
  const auto configuration_bytes = configuration.to_bytes();
  const reference::Key job_key = reference::job_key(header, configuration_bytes);

  if (auto r = check_opening(proof.a, proof.m, proof.k, job_key, "A"); !r) {
    return reject(RejectReason::BadOpening, r.error());
  }
  if (auto r = check_opening(proof.bt, proof.n, proof.k, job_key, "B^T"); !r) {
    return reject(RejectReason::BadOpening, r.error());
  }

  // B is whatever the Bᵀ opening commits to; its root seeds the noise of B.
  const reference::Key b_seed = reference::b_seed(job_key, proof.bt.merkle.root);
  // The attempt key chains B's seed with A's root, so the evaluation depends on both commitments.
  const reference::Key attempt_key = reference::attempt_key(b_seed, proof.a.merkle.root);
  const auto a_bytes = opened_rows(proof.a.merkle, a_rows, proof.k);
  const auto bt_bytes = opened_rows(proof.bt.merkle, bt_rows, proof.k);
  auto evaluation = reference::evaluate_tile(shape, *tile, a_bytes, bt_bytes, attempt_key, b_seed);
  // A failed evaluation is reported as a shape mismatch.
  if (!evaluation) return reject(RejectReason::ShapeMismatch, evaluation.error());

  const api::U256 bound = api::sanity_checks::extract_difficulty_bound(share_nbits, configuration);
  const api::U256 digest = api::u256_from_le_bytes(evaluation->digest);
  // The digest is read little-endian, and equality with the bound is accepted.
  if (digest > bound) {
    return Verdict::reject(RejectReason::AboveTarget,
                           fmt::format("digest {} of tile {} is above the bound {}", api::u256_to_hex(digest), *tile,
                                       api::u256_to_hex(bound)));
  }
  if (limits.b == BMatrix::Zero) {
    const std::uint64_t b_bytes = proof.n * proof.k;
    // A caller-supplied zero_root, when set, replaces the reference computation of the all-zero
    // root.
    const reference::Key zero = zero_root ? zero_root(job_key, b_bytes) : reference::zero_matrix_root(job_key, b_bytes);
    if (proof.bt.merkle.root != zero) {
      return Verdict::reject(RejectReason::BadOpening,
                             fmt::format("the opening of B^T is not one of the all-zero {}x{} matrix", proof.n, proof.k));
    }
  }
  return Verdict::accept(AcceptedTile{*tile, a_rows.front(), bt_rows.front(), configuration, job_key, attempt_key,
                                      evaluation->digest, bound});
}

}  // namespace zk_pow::verify
