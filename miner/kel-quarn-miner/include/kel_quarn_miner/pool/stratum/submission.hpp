#pragma once
// A share as the `mining.submit` request that carries it.

#include "kel_quarn_miner/pool/pool.hpp"
#include "kel_quarn_miner/pool/stratum/json_text.hpp"

#include <quarn/error.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kel_quarn_miner::pool::stratum {

struct EncodedProof {
  std::size_t raw_bytes = 0;         // the serialised layout
  std::size_t compressed_bytes = 0;  // after compression (= raw_bytes for None)
  std::string base64;
};

// Layout, then compression, then base64. A LegacyDense proof carrying `moe`
// fails with "legacy dense proof wire format cannot encode MoE proofs".
quarn::Result<EncodedProof> encode_proof(const PlainProof& proof, ProofWireFormat format, const Compression& compression);

// { "hs": <hashrate>, "job_id": ..., <proof_field>: <base64> }; `hs` only when given.
Json submit_params(const std::string& job_id, const std::string& proof_field, const std::string& proof_base64,
                   std::optional<double> hashrate);

}  // namespace kel_quarn_miner::pool::stratum
