/*
 * Bounds and judges submitted proofs. max_proof_bytes_of estimates the largest proof a shape can
 * need from two matrix openings, and limits_for narrows the base limits to the served shape.
 * screen_share reads only the sizes a proof states and refuses a wrong shape before the costly
 * decode. judge_share decodes and verifies against the job header and target, using the job's
 * cached zero root. It then marks a tile already accepted for the job as a duplicate.
 */
#include "kel_quarn_pool/serve/share_judge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

namespace kel_quarn_pool::serve {
namespace {

constexpr std::uint64_t kChunk = 1024;
constexpr std::uint64_t kLeafBytes = 8 + kChunk + 8;  // length, chunk, index
constexpr std::uint64_t kSiblingBytes = 32;

// Leaves are 1024-byte chunks. The opened leaves are capped at rows × (chunks per row + 2), and
// each carries one sibling per tree level. For example, rows=4, row_count=1024, k=1024 gives 1024
// leaves, min(1024, 12) = 12 opened, depth 11, and 64 + 32 + 12 × (1040 + 352) = 16,800 bytes.
std::uint64_t opening_bytes(std::uint64_t rows, std::uint64_t row_count, std::uint64_t k) {
  const std::uint64_t leaf_count = (row_count * k + kChunk - 1) / kChunk;
  const std::uint64_t leaves = std::min(leaf_count, rows * ((k + kChunk - 1) / kChunk + 2));
  const std::uint64_t depth = std::bit_width(leaf_count);
  return 64 + 8 * rows + leaves * (kLeafBytes + kSiblingBytes * depth);
}

}  // namespace

std::size_t max_proof_bytes_of(const zk_pow::reference::Shape& s) {
  const std::uint64_t bytes = 4096 + opening_bytes(s.h, s.m, s.k) + opening_bytes(s.w, s.n, s.k);
  // The clamp matters only where size_t is narrower than 64 bits.
  return static_cast<std::size_t>(std::min<std::uint64_t>(bytes, SIZE_MAX));
}

JudgeLimits limits_for(const zk_pow::reference::Shape& served, const JudgeLimits& base) {
  JudgeLimits limits = base;
  // The shape can only tighten the base limits, never loosen them.
  limits.max_proof_bytes = std::min(base.max_proof_bytes, max_proof_bytes_of(served));
  limits.verify.expected_shape = served;
  limits.verify.max_tile_work = std::min(base.verify.max_tile_work, served.h * served.w * served.k);
  return limits;
}

std::optional<ShareDecision> screen_share(std::string_view proof_base64, const JudgeLimits& limits) {
  // Without an expected shape there is nothing to screen against.
  if (!limits.verify.expected_shape) return std::nullopt;
  const auto& want = *limits.verify.expected_shape;
  auto refuse = [](std::string reason, std::string detail) {
    ShareDecision d;
    d.code = RejectCode::Invalid;
    d.reason = std::move(reason);
    d.detail = std::move(detail);
    return std::optional<ShareDecision>(std::move(d));
  };
  auto sizes = codec::peek_stated_sizes(proof_base64);
  if (!sizes.ok()) return refuse("undecodable proof", sizes.error().joined());
  // A proof that states no sizes is left to the full judgement.
  if (!sizes->has_value()) return std::nullopt;
  const auto& got = **sizes;
  if (got.m != want.m || got.n != want.n || got.k != want.k || got.noise_rank != want.rank) {
    return refuse(std::string(zk_pow::verify::reason_text(zk_pow::verify::RejectReason::ShapeMismatch)),
                  fmt::format("a proof of m={} n={} k={} rank={} where m={} n={} k={} rank={} is expected", got.m, got.n,
                              got.k, got.noise_rank, want.m, want.n, want.k, want.rank));
  }
  return std::nullopt;
}

ShareDecision judge_share(JobRecord& job, std::string_view proof_base64, zk_pow::ffi::ProofWireFormat layout,
                          const JudgeLimits& limits) {
  ShareDecision decision;
  const auto start = std::chrono::steady_clock::now();
  auto decoded = codec::decode_submitted_proof(proof_base64, layout, limits.max_proof_bytes);
  if (!decoded.ok()) {
    decision.code = RejectCode::Invalid;
    decision.reason = "undecodable proof";
    decision.detail = decoded.error().joined();
    return decision;
  }
  const auto verdict = zk_pow::verify::verify_plain_proof(
      job.job().header, job.job().share_nbits, decoded->proof, limits.verify,
      [&job](const zk_pow::reference::Key& job_key, std::uint64_t bytes) { return job.zero_root(job_key, bytes); });
  // The measured time includes decoding as well as verification.
  decision.verify_time = std::chrono::steady_clock::now() - start;
  // The proof body is emptied so the decision keeps the rest of the decoded result without it.
  decoded->proof = {};
  decision.decoded = std::move(decoded).value();
  if (!verdict.accepted()) {
    decision.code = RejectCode::Invalid;
    decision.reason = std::string(zk_pow::verify::reason_text(*verdict.reason));
    decision.detail = verdict.detail;
    return decision;
  }
  decision.tile = verdict.accepted_tile;
  // Tiles are keyed by attempt key, first row and first column; a repeat is a valid proof,
  // reported as Duplicate.
  if (!job.add_accepted({decision.tile->attempt_key, decision.tile->first_row, decision.tile->first_col})) {
    decision.code = RejectCode::Duplicate;
    decision.reason = "duplicate";
    decision.detail = "this tile of this attempt was accepted before";
  }
  return decision;
}

}  // namespace kel_quarn_pool::serve
