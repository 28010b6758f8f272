#pragma once
// Merkle trees over keyed BLAKE3 chunk trees, multi-leaf openings and their verifier.

#include "quarn_blake3/hasher.hpp"

#include <quarn/error.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quarn_blake3::merkle {

using Chunk = std::array<std::uint8_t, kChunkLen>;

// An opening of some leaves of one tree.
struct MerkleProof {
  std::vector<Chunk> leaves;                // bytes of each opened chunk, ascending chunk order
  std::vector<std::uint64_t> leaf_indices;  // strictly ascending, one per leaf
  std::uint64_t leaf_count = 0;             // leaves of the whole tree
  Hash root{};
  std::vector<Hash> siblings;  // in the order the opening walk appends them
  friend bool operator==(const MerkleProof&, const MerkleProof&) = default;
};

// Zero-extends to the next multiple of 1024 bytes (empty stays empty).
std::vector<std::uint8_t> pad_to_chunk_boundary(std::span<const std::uint8_t> data);

// Chunk indices touched by the given rows of `row_len` bytes, ascending, no duplicates.
std::vector<std::uint64_t> compute_leaf_indices_from_rows(std::span<const std::uint64_t> rows, std::uint64_t row_len);

class MerkleTree {
 public:
  static MerkleTree create(std::span<const std::uint8_t> data, const Key& key);  // `new`

  const std::vector<std::vector<Hash>>& levels() const { return levels_; }
  const Hash& root() const;  // throws std::logic_error on a tree over no bytes
  std::uint64_t leaf_count() const { return levels_.front().size(); }
  const Key& key() const { return key_; }
  const std::vector<std::uint8_t>& data() const { return data_; }

  // Preconditions (returned as errors): "leaf_indices must be non-empty",
  // "leaf index out of bounds". A partial last chunk (data not a multiple of
  // 1024 bytes) cannot be opened: its leaf travels as 1024 zero-extended bytes,
  // whose chaining value is not the one the tree holds.
  quarn::Result<MerkleProof> get_multileaf_proof(std::span<const std::uint64_t> leaf_indices) const;

 private:
  std::vector<std::vector<Hash>> levels_;
  std::vector<std::uint8_t> data_;
  Key key_{};
};

// Recomputes the root from the proof's leaves and siblings with the key and
// compares it with the proof's root. Errors name what does not fit.
// The root binds leaf_count only as far as it shapes the opened paths (siblings
// are opaque values), so a verifier that knows the committed size should use
// the overload below.
quarn::Result<void> verify_multileaf_proof(const MerkleProof& proof, const Key& key);
// As above, and the proof must describe a tree of `expected_leaf_count` leaves.
quarn::Result<void> verify_multileaf_proof(const MerkleProof& proof, const Key& key, std::uint64_t expected_leaf_count);

}  // namespace quarn_blake3::merkle
