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

struct ShareDecision {
  std::optional<RejectCode> code;  // empty: accepted
  std::string reason;              // short and fixed, for tallies: "above target", "undecodable proof", ...
  std::string detail;              // what exactly was wrong
  std::optional<codec::DecodedProof> decoded;  // without the proof's lists once judged
  std::optional<zk_pow::verify::AcceptedTile> tile;
  std::chrono::duration<double, std::milli> verify_time{};

  bool accepted() const { return !code.has_value(); }
};

ShareDecision judge_share(JobRecord& job, std::string_view proof_base64, zk_pow::ffi::ProofWireFormat layout,
                          const JudgeLimits& limits);

}  // namespace kel_quarn_pool::serve
