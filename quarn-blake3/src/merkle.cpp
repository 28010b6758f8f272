/*
 * Builds, opens and verifies Merkle trees that share BLAKE3's chunk-tree shape and keyed hashing.
 * create stores the leaf chaining values, then parent levels until two values remain, then a last
 * level holding the root. get_multileaf_proof walks those stored levels to collect siblings, and
 * verify_multileaf_proof replays the same walk from leaves and siblings, so both must visit nodes
 * in the same order. At every level an odd last node is carried up unchanged, not paired.
 */
#include "quarn_blake3/merkle.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quarn_blake3::merkle {
namespace {

// Example: {5, 2, 5} becomes {2, 5}.
std::vector<std::uint64_t> sorted_unique(std::span<const std::uint64_t> values) {
  std::vector<std::uint64_t> out(values.begin(), values.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::vector<std::uint8_t> pad_to_chunk_boundary(std::span<const std::uint8_t> data) {
  // Rounds the size up to a multiple of 1024, so 1025 bytes become 2048 and 0 stays 0. The copied
  // bytes come first and zeros fill the tail.
  std::vector<std::uint8_t> out((data.size() + kChunkLen - 1) / kChunkLen * kChunkLen, 0);
  std::copy(data.begin(), data.end(), out.begin());
  return out;
}

std::vector<std::uint64_t> compute_leaf_indices_from_rows(std::span<const std::uint64_t> rows,
                                                          std::uint64_t row_len) {
  std::vector<std::uint64_t> out;
  // Without this check, row_len 0 would make `last` one below `begin` and wrap.
  if (row_len == 0) return out;  // rows of no bytes touch no chunk
  for (const std::uint64_t row : sorted_unique(rows)) {
    // 128-bit arithmetic keeps row*row_len and the last byte index from wrapping. Example: with
    // row_len 500, row 2 spans bytes 1000..1499, which are chunks 0 and 1, and row 3 spans bytes
    // 1500..1999, which is chunk 1 only.
    const unsigned __int128 begin = static_cast<unsigned __int128>(row) * row_len;
    const unsigned __int128 last = begin + row_len - 1;
    if (last / kChunkLen > UINT64_MAX) throw std::out_of_range("compute_leaf_indices_from_rows: row beyond 2^64 chunks");
    for (auto chunk = static_cast<std::uint64_t>(begin / kChunkLen); chunk <= static_cast<std::uint64_t>(last / kChunkLen);
         ++chunk) {
      if (out.empty() || out.back() < chunk) out.push_back(chunk);  // rows ascending: only the boundary chunk repeats
      // Stops before ++chunk would wrap to 0 and loop forever.
      if (chunk == UINT64_MAX) break;
    }
  }
  return out;
}

MerkleTree MerkleTree::create(std::span<const std::uint8_t> data, const Key& key) {
  MerkleTree tree;
  tree.key_ = key;
  tree.data_.assign(data.begin(), data.end());
  if (data.empty()) {
    // Empty data gets one empty level, so leaf_count is 0 and root() throws.
    tree.levels_.emplace_back();
  } else if (data.size() <= kChunkLen) {
    // One chunk has no parent: its value is the standard keyed hash, both leaf and root.
    tree.levels_.push_back({blake3_digest(data, key)});
  } else {
    const Blake3Hasher hasher = Blake3Hasher::with_key(key);
    // With more than one chunk, level 0 has at least two values, so the loop below ends with
    // exactly two. Example: 5 chunks give level sizes 5, 3, 2 and then 1 for the root.
    tree.levels_.push_back(hasher.hash_chunks(data));
    while (tree.levels_.back().size() >= 3) tree.levels_.push_back(hasher.combine_layer(tree.levels_.back()));
    const auto& pair = tree.levels_.back();
    tree.levels_.push_back({hasher.root_cv(pair[0], pair[1])});
  }
  return tree;
}

const Hash& MerkleTree::root() const {
  // levels_ is never empty after create; only the empty-data tree has an empty last level.
  if (levels_.back().empty()) throw std::logic_error("MerkleTree::root: tree over no bytes has no root");
  return levels_.back().front();
}

quarn::Result<MerkleProof> MerkleTree::get_multileaf_proof(std::span<const std::uint64_t> leaf_indices) const {
  if (leaf_indices.empty()) return quarn::Error("leaf_indices must be non-empty");
  // The count includes a partial last chunk.
  const std::uint64_t count = leaf_count();
  for (const std::uint64_t index : leaf_indices) {
    if (index >= count) return quarn::Error("leaf index out of bounds");
  }
  std::vector<std::uint64_t> known = sorted_unique(leaf_indices);
  // After sorting, known.back() is the largest requested index.
  if (data_.size() % kChunkLen != 0 && known.back() == count - 1) {
    return quarn::Error::format("cannot open partial chunk {}: the tree's data ({} bytes) is not padded to 1024 bytes",
                                count - 1, data_.size());
  }

  MerkleProof proof;
  proof.leaf_indices = known;
  proof.leaf_count = count;
  // count is at least 1 here, so the last level holds the root.
  proof.root = levels_.back().front();
  proof.leaves.resize(known.size());
  for (std::size_t i = 0; i < known.size(); ++i) {
    const std::size_t offset = known[i] * kChunkLen;
    // The slice is less than 1024 bytes only for a partial last chunk, which was refused above, so
    // each leaf is a full chunk.
    const std::size_t len = std::min(kChunkLen, data_.size() - offset);
    proof.leaves[i].fill(0);
    std::memcpy(proof.leaves[i].data(), data_.data() + offset, len);
  }

  std::uint64_t width = count;
  // For each known node, its sibling is appended only when that sibling is not known itself. An
  // even last node at odd width has no sibling and is carried. Example: with 5 leaves and known
  // {1, 4}, level 0 appends leaf 0 and carries 4; known becomes {0, 2} at width 3, which appends
  // level-1 node 1 and carries 2. Then {0, 1} at width 2 needs nothing, so the siblings are [leaf
  // 0, L1[1]].
  for (std::size_t level = 0; width > 1 && !known.empty(); ++level) {
    for (std::size_t i = 0; i < known.size(); ++i) {
      const std::uint64_t x = known[i];
      if (x % 2 == 1) {
        if (i == 0 || known[i - 1] != x - 1) proof.siblings.push_back(levels_[level][x - 1]);
      } else if (x + 1 < width) {
        if (i + 1 == known.size() || known[i + 1] != x + 1) proof.siblings.push_back(levels_[level][x + 1]);
      }
    }
    for (auto& x : known) x /= 2;
    // A node and its known sibling map to the same parent, and unique drops the duplicate.
    known.erase(std::unique(known.begin(), known.end()), known.end());
    // width becomes ceil(width / 2), matching the size of the next stored level.
    width = width / 2 + width % 2;
  }
  return proof;
}

quarn::Result<void> verify_multileaf_proof(const MerkleProof& proof, const Key& key) {
  // The shape checks come before any hashing, so malformed proofs fail with a specific message.
  if (proof.leaf_count == 0) return quarn::Error("proof has leaf_count 0");
  if (proof.leaves.size() != proof.leaf_indices.size()) {
    return quarn::Error::format("proof has {} leaves but {} leaf indices", proof.leaves.size(),
                                proof.leaf_indices.size());
  }
  if (proof.leaf_indices.empty()) return quarn::Error("proof opens no leaves");
  for (std::size_t i = 0; i < proof.leaf_indices.size(); ++i) {
    const std::uint64_t index = proof.leaf_indices[i];
    if (index >= proof.leaf_count) {
      return quarn::Error::format("leaf index {} out of bounds for {} leaves", index, proof.leaf_count);
    }
    if (i > 0 && proof.leaf_indices[i - 1] >= index) return quarn::Error("leaf indices are not strictly ascending");
  }

  Hash root{};
  std::size_t used = 0;
  if (proof.leaf_count == 1) {
    // The single-chunk tree's value is the standard keyed hash of the (padded) chunk.
    root = blake3_digest(proof.leaves.front(), key);
  } else {
    const Blake3Hasher hasher = Blake3Hasher::with_key(key);
    std::vector<std::uint64_t> positions = proof.leaf_indices;
    std::vector<Hash> values(positions.size());
    // Each leaf's chaining value uses its chunk index as the counter, as hash_chunks did when the
    // tree was built.
    for (std::size_t i = 0; i < positions.size(); ++i) values[i] = hasher.chunk_cv(proof.leaves[i], positions[i]);

    auto next_sibling = [&]() -> const Hash* {
      // Siblings are consumed strictly in the order the opening walk appended them; nullptr means
      // the proof has run out.
      return used < proof.siblings.size() ? &proof.siblings[used++] : nullptr;
    };
    // Walk up level by level; `positions` stays ascending, so the next level is written in place.
    for (std::uint64_t width = proof.leaf_count; width > 1; width = width / 2 + width % 2) {
      // At width 2 every remaining value is combined with the ROOT flag. A node is carried only
      // when x+1 ≥ width with x even, which cannot happen at width 2.
      const bool last_pair = width == 2;
      std::size_t out = 0;
      for (std::size_t i = 0; i < positions.size(); ++i) {
        const std::uint64_t x = positions[i];
        Hash left;
        Hash right;
        // An odd position's sibling is on its left and is always taken from the proof, because a
        // known left neighbour would already have consumed this node on the right.
        if (x % 2 == 1) {
          const Hash* sibling = next_sibling();
          if (sibling == nullptr) return quarn::Error("proof has too few siblings");
          left = *sibling;
          right = values[i];
        } else if (x + 1 >= width) {
          positions[out] = x / 2;
          values[out++] = values[i];
          continue;
        } else if (i + 1 < positions.size() && positions[i + 1] == x + 1) {
          left = values[i];
          right = values[++i];
        } else {
          const Hash* sibling = next_sibling();
          if (sibling == nullptr) return quarn::Error("proof has too few siblings");
          left = values[i];
          right = *sibling;
        }
        // out never exceeds i, so writing in place never overwrites an entry not yet read.
        positions[out] = x / 2;
        values[out++] = last_pair ? hasher.root_cv(left, right) : hasher.parent_cv(left, right);
      }
      positions.resize(out);
      values.resize(out);
    }
    // After the width-2 round, exactly one value remains.
    root = values.front();
  }
  // This runs before the root comparison, so a proof with leftover siblings is refused even when
  // its root would match.
  if (used != proof.siblings.size()) {
    return quarn::Error::format("proof has {} unused siblings", proof.siblings.size() - used);
  }
  if (root != proof.root) return quarn::Error("recomputed root does not match the proof's root");
  return quarn::ok();
}

quarn::Result<void> verify_multileaf_proof(const MerkleProof& proof, const Key& key,
                                           std::uint64_t expected_leaf_count) {
  // The size is checked before anything else, so a wrong leaf_count is reported as such rather
  // than as a root mismatch.
  if (proof.leaf_count != expected_leaf_count) {
    return quarn::Error::format("proof has leaf_count {} but the committed data has {} leaves", proof.leaf_count,
                                expected_leaf_count);
  }
  return verify_multileaf_proof(proof, key);
}

}  // namespace quarn_blake3::merkle
