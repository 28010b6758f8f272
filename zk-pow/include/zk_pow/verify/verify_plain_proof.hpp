#pragma once
// The pool-side check of a share: does this PlainProof open a tile whose
// digest meets the share target, for this header?

#include "zk_pow/ffi/plain_proof.hpp"
#include "zk_pow/verify/verdict.hpp"

#include <cstdint>
#include <span>

namespace zk_pow::verify {

struct VerifyLimits {
  // Multiply-accumulate steps of the tile product (rows * cols * k) the
  // verifier is willing to spend; a 16x16 tile at k = 16384 needs 2^22.
  std::uint64_t max_tile_work = std::uint64_t{1} << 32;
};

// Everything in the proof is untrusted: sizes, indices and counts are checked
// before they are used. The configuration (tile patterns, k, noise rank) comes
// from the proof and is bound by the job key, which keys both Merkle trees.
// B may hold any values: the noisy rows of B transposed are the opened rows
// plus the noise of B.
Verdict verify_plain_proof(std::span<const std::uint8_t, 76> header, std::uint32_t share_nbits,
                           const ffi::PlainProof& proof, const VerifyLimits& limits = {});

}  // namespace zk_pow::verify
