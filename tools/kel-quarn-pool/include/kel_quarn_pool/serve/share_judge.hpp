#pragma once
// The verdict on one submitted proof for a known, current job: decode it,
// verify it against the job's header and share target, refuse a repeat.

#include "kel_quarn_pool/codec/proof_payload.hpp"
#include "kel_quarn_pool/serve/job_book.hpp"

#include <zk_pow/verify/verify_plain_proof.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kel_quarn_pool::serve {

// The error codes of mining.submit.
enum class RejectCode : int { StaleJob = 21, Duplicate = 22, Invalid = 23, Unauthorized = 24 };

struct JudgeLimits {
  std::size_t max_proof_bytes = std::size_t{32} << 20;  // after decompression
  zk_pow::verify::VerifyLimits verify;
};

// The largest serialised proof of one tile of the shape, with room to spare:
// every row's chunks plus one at each end, a full path of siblings for each
// opened leaf. A genuine proof is about half of it.
std::size_t max_proof_bytes_of(const zk_pow::reference::Shape& shape);

// The limits for a pool that serves one shape: proofs of exactly that shape,
// no larger than max_proof_bytes_of it (nor than `base` allows), verified for
// at most the work of its tile.
JudgeLimits limits_for(const zk_pow::reference::Shape& served, const JudgeLimits& base = {});

struct ShareDecision {
  std::optional<RejectCode> code;  // empty: accepted
  std::string reason;              // short and fixed, for tallies: "above target", "undecodable proof", ...
  std::string detail;              // what exactly was wrong
  std::optional<codec::DecodedProof> decoded;  // without the proof's lists once judged
  std::optional<zk_pow::verify::AcceptedTile> tile;
  std::chrono::duration<double, std::milli> verify_time{};

  bool accepted() const { return !code.has_value(); }
};

// What can be refused from the start of the text alone, before any share
// waits for a verification slot: text that is not base64, and a proof whose
// stated m, n, k or noise rank is not the served shape's. None: judge it.
std::optional<ShareDecision> screen_share(std::string_view proof_base64, const JudgeLimits& limits);

ShareDecision judge_share(JobRecord& job, std::string_view proof_base64, zk_pow::ffi::ProofWireFormat layout,
                          const JudgeLimits& limits);

}  // namespace kel_quarn_pool::serve
