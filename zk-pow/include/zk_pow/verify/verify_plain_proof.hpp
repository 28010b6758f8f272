#pragma once
// The pool-side check of a share: does this PlainProof open a tile whose
// digest meets the share target, for this header?

#include "zk_pow/ffi/plain_proof.hpp"
#include "zk_pow/reference/keys.hpp"
#include "zk_pow/reference/shape.hpp"
#include "zk_pow/verify/verdict.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace zk_pow::verify {

// What B may be. The miners of this chain multiply by the all-zero B; the
// puzzle itself is defined for any B.
enum class BMatrix {
  // B^T's opening must be one of the all-zero n x k matrix: its opened rows
  // zero and its root the keyed hash of n*k zero bytes. This ties the proof to
  // its claimed n: an opening replayed with another n (and leaf count) keeps
  // its root, which is then not the zero root of the claimed size.
  Zero,
  // Any committed B: the noisy rows of B transposed are the opened rows plus
  // the noise of B.
  Any,
};

struct VerifyLimits {
  // Multiply-accumulate steps of the tile product (rows * cols * k) the
  // verifier is willing to spend; a 16x16 tile at k = 16384 needs 2^22.
  std::uint64_t max_tile_work = std::uint64_t{1} << 32;
  // When given, the proof must have exactly this m, n, k, noise rank, tile
  // size and tiling; checked before anything is hashed, so a proof of another
  // shape costs no more than reading its first fields and row lists.
  std::optional<reference::Shape> expected_shape;
  BMatrix b = BMatrix::Zero;
};

// The root of `bytes` zero bytes (zero-extended to whole chunks) under the
// job key. Computing it streams the whole matrix through BLAKE3 (2 GiB at the
// default shape), so a caller that verifies many shares of one job hands the
// verifier a source that remembers it.
using ZeroRootSource = std::function<reference::Key(const reference::Key& job_key, std::uint64_t bytes)>;

// Everything in the proof is untrusted: sizes, indices and counts are checked
// before they are used. The configuration (tile patterns, k, noise rank) comes
// from the proof and is bound by the job key, which keys both Merkle trees.
// The zero root of B is only asked for once the tile's digest has met the
// bound, so reaching that cost takes the work of a share. Without a source the
// verifier computes it with reference::zero_matrix_root.
Verdict verify_plain_proof(std::span<const std::uint8_t, 76> header, std::uint32_t share_nbits,
                           const ffi::PlainProof& proof, const VerifyLimits& limits = {},
                           const ZeroRootSource& zero_root = {});

}  // namespace zk_pow::verify
