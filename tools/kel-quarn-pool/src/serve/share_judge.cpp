#include "kel_quarn_pool/serve/share_judge.hpp"

namespace kel_quarn_pool::serve {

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
  const auto verdict = zk_pow::verify::verify_plain_proof(job.job().header, job.job().share_nbits, decoded->proof,
                                                          limits.verify);
  decision.verify_time = std::chrono::steady_clock::now() - start;
  decoded->proof = {};
  decision.decoded = std::move(decoded).value();
  if (!verdict.accepted()) {
    decision.code = RejectCode::Invalid;
    decision.reason = std::string(zk_pow::verify::reason_text(*verdict.reason));
    decision.detail = verdict.detail;
    return decision;
  }
  decision.tile = verdict.accepted_tile;
  if (!job.add_accepted({decision.tile->attempt_key, decision.tile->tile})) {
    decision.code = RejectCode::Duplicate;
    decision.reason = "duplicate";
    decision.detail = "this tile of this attempt was accepted before";
  }
  return decision;
}

}  // namespace kel_quarn_pool::serve
