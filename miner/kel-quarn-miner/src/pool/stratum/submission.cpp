/*
 * Turns a proof into the text a stratum pool accepts and builds the parameters of a submit
 * request. A proof is serialized to bytes, compressed and then base64-encoded. The encoded text
 * then goes into the submit parameters under the proof field name the caller chooses.
 */
#include "kel_quarn_miner/pool/stratum/submission.hpp"

#include "kel_quarn_miner/pool/stratum/base64.hpp"
#include "kel_quarn_miner/pool/stratum/compression.hpp"

namespace kel_quarn_miner::pool::stratum {

// Serializes first so that the raw size can be kept alongside the compressed size. Either the
// serialization or the compression failing returns its error and stops the chain.
quarn::Result<EncodedProof> encode_proof(const PlainProof& proof, ProofWireFormat format, const Compression& compression) {
  QUARN_TRY(std::vector<std::uint8_t> raw, zk_pow::ffi::serialize(proof, format));
  QUARN_TRY(std::vector<std::uint8_t> packed, compress(raw, compression));
  // Both byte counts are kept with the text, so a caller can report how well the compression did
  // without decoding anything.
  return EncodedProof{raw.size(), packed.size(), base64_encode(packed)};
}

// The proof goes under a caller-chosen key, so two pools that name the field differently can share
// this code.
Json submit_params(const std::string& job_id, const std::string& proof_field, const std::string& proof_base64,
                   std::optional<double> hashrate) {
  // Starts from an empty object so that only these keys are sent. The hashrate key "hs" appears
  // only when a rate is given.
  Json params = Json::object();
  params["job_id"] = job_id;
  params[proof_field] = proof_base64;
  if (hashrate) params["hs"] = *hashrate;  // NaN and infinities are written as null
  return params;
}

}  // namespace kel_quarn_miner::pool::stratum
