/*
 * Builds Merkle multi-leaf openings of chosen rows of matrix A and of an all-zero B^T, each
 * committed by a keyed BLAKE3 tree over chunk-padded bytes. Zero-matrix trees are hashed once by
 * feeding the same zero chunk at every chunk counter. They are kept level by level and opened by a
 * sibling walk that never materializes the matrix. TailAMerkleCache handles an A whose tree
 * differs from the zero tree only in the chunk holding one tail_len-byte tail: it rehashes that
 * chunk's path to the root and lets path nodes override the cached levels during the walk.
 * build_plain_proof instead reads A in full and hashes its tree, then opens B^T from a given or
 * freshly built zero cache.
 */
#include "zk_pow/gpu/proof.hpp"

#include <quarn_blake3/merkle.hpp>

#include <tbb/blocked_range.h>
#include <quarn/parallel_for.hpp>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>  // before the C header, which includes it inside extern "C"
#endif
extern "C" {
#include <blake3_impl.h>
}

#include <algorithm>
#include <array>
#include <stdexcept>

namespace zk_pow::gpu::proof {
namespace {

using quarn_blake3::Blake3Hasher;
using quarn_blake3::kChunkLen;
using quarn_blake3::merkle::Chunk;
using quarn_blake3::merkle::MerkleProof;
using quarn_blake3::merkle::compute_leaf_indices_from_rows;

// Blocks per chunk, passed to blake3_hash_many so that each input pointer is hashed as one whole
// chunk.
constexpr std::size_t kBlocksPerChunk = kChunkLen / BLAKE3_BLOCK_LEN;
// Chunks handed to one batch call; every pointer names the same zero chunk.
constexpr std::size_t kZeroBatch = 128;
// Grain size of the parallel range; each piece a task receives is then hashed kZeroBatch chunks at
// a time.
constexpr std::size_t kZeroGrain = 4096;

// All-zero, 64-byte aligned chunk, read by every batch input and by the single-chunk root.
alignas(64) constexpr Chunk kZeroChunk{};

// Ceiling division: a byte count that is not a chunk multiple gets one more, zero-padded chunk,
// e.g. 2049 bytes with 1024-byte chunks give 3.
std::uint64_t chunk_count(std::uint64_t bytes) { return (bytes + kChunkLen - 1) / kChunkLen; }

// Leaf values of an all-zero byte string: the zero chunk at counters 0..count-1.
std::vector<Hash> zero_chunk_cvs(const Key& key, std::uint64_t count) {
  std::uint32_t key_words[8];
  // The key becomes the eight 32-bit words that the portable BLAKE3 routines take.
  load_key_words(key.data(), key_words);
  std::vector<Hash> cvs(count);
  // Chaining values are written straight into the vector's storage, one BLAKE3_OUT_LEN-byte slot
  // per counter, so cvs[c] ends up as the zero chunk's value at counter c.
  auto* out = reinterpret_cast<std::uint8_t*>(cvs.data());
  std::array<const std::uint8_t*, kZeroBatch> inputs;
  inputs.fill(kZeroChunk.data());
  quarn::parallel_for(tbb::blocked_range<std::uint64_t>(0, count, kZeroGrain),
                    [&](const tbb::blocked_range<std::uint64_t>& range) {
                      // Batches never run past the piece's end and pieces are disjoint, so tasks
                      // write disjoint slots of cvs without locking.
                      for (std::uint64_t first = range.begin(); first < range.end(); first += kZeroBatch) {
                        const std::size_t n = std::min<std::uint64_t>(kZeroBatch, range.end() - first);
                        // With the counter flag set, input i of the batch is hashed at counter
                        // first + i as one keyed chunk whose first and last blocks carry
                        // CHUNK_START and CHUNK_END.
                        blake3_hash_many(inputs.data(), n, kBlocksPerChunk, key_words, first, true, KEYED_HASH,
                                         CHUNK_START, CHUNK_END, out + first * BLAKE3_OUT_LEN);
                      }
                    });
  return cvs;
}

// Every level of the keyed tree over `bytes` zero bytes, root level last. A
// single chunk is its own root, committed as the keyed hash of the chunk, as
// the general tree builder does, so that cached and built proofs agree.
Levels zero_tree_levels(const Key& key, std::uint64_t bytes) {
  // Callers pass rows * row_len, so zero rows or a zero row length ends here.
  if (bytes == 0) throw std::invalid_argument("zero-matrix tree over no bytes");
  const std::uint64_t chunks = chunk_count(bytes);
  // chunk_count rounds up, so any byte count up to one chunk takes this branch.
  if (chunks == 1) return {{quarn_blake3::blake3_digest(kZeroChunk, key)}};
  const Blake3Hasher hasher = Blake3Hasher::with_key(key);
  Levels levels;
  levels.push_back(zero_chunk_cvs(key, chunks));
  while (levels.back().size() >= 3) levels.push_back(hasher.combine_layer(levels.back()));
  // The loop stops once the top level has fewer than three nodes; that pair is merged with
  // root_cv, which sets the root flag, so the last level holds the single root.
  const auto& pair = levels.back();
  levels.push_back({hasher.root_cv(pair[0], pair[1])});
  return levels;
}

// The sibling walk of a multi-leaf opening: for each level, each known node's
// sibling that is not known itself, in ascending order. `value_at(level,
// position)` supplies node values.
template <class ValueAt>
std::vector<Hash> collect_siblings(std::vector<std::uint64_t> known, std::uint64_t leaf_count, ValueAt&& value_at) {
  // known must be ascending with no repeats, since neighbours are only checked at i - 1 and i + 1
  // and std::unique drops only adjacent repeats. Example: leaf_count 5 and known {1, 2} yield
  // value_at(0, 0) and value_at(0, 3); level 1 with known {0, 1} needs nothing; level 2 with known
  // {0} yields value_at(2, 1); then the width is 1 and the walk stops.
  std::vector<Hash> siblings;
  std::uint64_t width = leaf_count;
  for (std::size_t level = 0; width > 1 && !known.empty(); ++level) {
    for (std::size_t i = 0; i < known.size(); ++i) {
      const std::uint64_t x = known[i];
      // An odd node is a right child and needs its left sibling unless that sibling is the
      // previous known node.
      if (x % 2 == 1) {
        if (i == 0 || known[i - 1] != x - 1) siblings.push_back(value_at(level, x - 1));
      } else if (x + 1 < width) {
        // An even node needs its right sibling unless that is the next known node; the last node
        // of an odd-width level has none and rises unchanged.
        if (i + 1 == known.size() || known[i + 1] != x + 1) siblings.push_back(value_at(level, x + 1));
      }
    }
    // Parents of sorted nodes stay sorted, so two known siblings become adjacent equal parents
    // that unique merges.
    for (auto& x : known) x /= 2;
    known.erase(std::unique(known.begin(), known.end()), known.end());
    // An odd-width level carries its last node up, so widths round up: 5, 3, 2, 1.
    width = width / 2 + width % 2;
  }
  return siblings;
}

// Rejects an empty row list and any row at or past row_count; repeated rows are not rejected here.
quarn::Result<void> check_rows(std::span<const std::uint64_t> rows, std::uint64_t row_count, const char* matrix) {
  if (rows.empty()) return quarn::Error::format("no rows of {} to open", matrix);
  for (const std::uint64_t row : rows) {
    if (row >= row_count) return quarn::Error::format("row {} outside {} ({} rows)", row, matrix, row_count);
  }
  return quarn::ok();
}

// Attaches a copy of the requested row numbers to the opening, in the caller's order.
MatrixMerkleProof with_rows(MerkleProof merkle, std::span<const std::uint64_t> rows) {
  return MatrixMerkleProof{std::move(merkle), std::vector<std::uint64_t>(rows.begin(), rows.end())};
}

}  // namespace

SelectedRows selected_indices(const HitGeometry& geometry, std::uint64_t first_row, std::uint64_t first_col) {
  SelectedRows selected;
  // The hopper_2x64 layout takes A rows first_row and first_row + 8, and 64 B^T rows in 32
  // adjacent pairs spaced eight apart; for first_col 16 those are 16, 17, 24, 25, up to 264, 265.
  if (geometry.hopper_2x64) {
    selected.a_rows = {first_row, first_row + 8};
    selected.bt_rows.reserve(64);
    for (std::uint64_t j = 0; j < 32; ++j) {
      selected.bt_rows.push_back(first_col + 8 * j);
      selected.bt_rows.push_back(first_col + 8 * j + 1);
    }
    return selected;
  }
  // Otherwise the hit covers geometry.h consecutive A rows and geometry.w consecutive B^T rows.
  selected.a_rows.reserve(geometry.h);
  selected.bt_rows.reserve(geometry.w);
  for (std::uint64_t r = 0; r < geometry.h; ++r) selected.a_rows.push_back(first_row + r);
  for (std::uint64_t c = 0; c < geometry.w; ++c) selected.bt_rows.push_back(first_col + c);
  return selected;
}

quarn::Result<MatrixMerkleProof> build_matrix_proof_flat(std::span<const std::uint8_t> matrix, std::uint64_t row_count,
                                                         std::uint64_t row_len, const Key& key,
                                                         std::span<const std::uint64_t> rows) {
  // The quotient and remainder checks together rule out a wrong row count and a trailing partial
  // row; row_len 0 is rejected before it can divide.
  if (row_len == 0 || matrix.size() / row_len != row_count || matrix.size() % row_len != 0) {
    return quarn::Error::format("matrix of {} bytes is not {} rows of {} bytes", matrix.size(), row_count, row_len);
  }
  QUARN_TRY_VOID(check_rows(rows, row_count, "the matrix"));
  // The full tree is hashed over the matrix padded to a whole number of chunks, then opened at the
  // chunks covering the requested rows.
  const auto tree = quarn_blake3::merkle::MerkleTree::create(quarn_blake3::merkle::pad_to_chunk_boundary(matrix), key);
  QUARN_TRY(auto merkle, tree.get_multileaf_proof(compute_leaf_indices_from_rows(rows, row_len)));
  return with_rows(std::move(merkle), rows);
}

ZeroMatrixMerkleCache ZeroMatrixMerkleCache::create(std::uint64_t rows, std::uint64_t row_len, const Key& key) {
  // The product is checked for overflow before it is formed; with row_len 0 the check is skipped
  // and zero_tree_levels rejects the empty matrix instead.
  if (row_len != 0 && rows > UINT64_MAX / row_len) throw std::invalid_argument("zero matrix larger than 2^64 bytes");
  ZeroMatrixMerkleCache cache;
  cache.levels_ = zero_tree_levels(key, rows * row_len);
  cache.rows_ = rows;
  cache.row_len_ = row_len;
  return cache;
}

quarn::Result<MatrixMerkleProof> ZeroMatrixMerkleCache::proof_for_rows(std::span<const std::uint64_t> rows) const {
  QUARN_TRY_VOID(check_rows(rows, rows_, "the zero matrix"));
  MerkleProof merkle;
  merkle.leaf_indices = compute_leaf_indices_from_rows(rows, row_len_);
  // leaf_count is the number of chunks, so leaf indices and sibling positions count chunks, not
  // rows.
  merkle.leaf_count = levels_.front().size();
  merkle.root = root();
  merkle.leaves.resize(merkle.leaf_indices.size());  // zero chunks
  // Every sibling is a node of the unchanged zero tree, read straight from the stored levels.
  merkle.siblings = collect_siblings(merkle.leaf_indices, merkle.leaf_count,
                                     [&](std::size_t level, std::uint64_t pos) { return levels_[level][pos]; });
  return with_rows(std::move(merkle), rows);
}

TailAMerkleCache TailAMerkleCache::create(std::uint64_t m, std::uint64_t k, const Key& key, std::uint64_t tail_len) {
  // A tail of 1..kChunkLen bytes always fits in one chunk, so placing it changes a single leaf.
  if (tail_len < 1 || tail_len > kChunkLen) throw std::invalid_argument("tail_len outside 1..1024");
  if (k != 0 && m > UINT64_MAX / k) throw std::invalid_argument("A larger than 2^64 bytes");
  TailAMerkleCache cache;
  cache.levels_ = zero_tree_levels(key, m * k);
  cache.key_ = key;
  cache.m_ = m;
  cache.k_ = k;
  cache.tail_len_ = tail_len;
  return cache;
}

TailAMerkleCache::TailChunk TailAMerkleCache::tail_chunk(std::span<const std::uint8_t> tail, std::uint64_t slot) const {
  // Slots are packed per chunk and never straddle a boundary: with tail_len 100 and 1024-byte
  // chunks, per is 10 and slot 23 lands in chunk 2 at byte 300.
  const std::uint64_t per = kChunkLen / tail_len_;
  TailChunk chunk;
  chunk.index = slot / per;
  const std::uint64_t offset = (slot % per) * tail_len_;
  // Only the first tail_len bytes of tail are used, and a shorter span is rejected.
  if (tail.size() < tail_len_) throw std::invalid_argument("tail shorter than tail_len");
  // The slot must fall in an existing leaf and the tail must end within A's m * k bytes, so tail
  // bytes never land in the padding past A.
  if (chunk.index >= levels_.front().size() || chunk.index * kChunkLen + offset + tail_len_ > m_ * k_) {
    throw std::invalid_argument("tail slot outside A");
  }
  std::copy_n(tail.begin(), tail_len_, chunk.bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  return chunk;
}

TailPath TailAMerkleCache::updated_tail_path(std::span<const std::uint8_t> tail, std::uint64_t slot) const {
  const TailChunk chunk = tail_chunk(tail, slot);
  // A one-chunk A is its own root, hashed as a keyed digest of the chunk as zero_tree_levels does;
  // the path is then that single entry at position 0.
  if (levels_.size() == 1) return {{0, quarn_blake3::blake3_digest(chunk.bytes, key_)}};

  const Blake3Hasher hasher = Blake3Hasher::with_key(key_);
  TailPath path;
  path.reserve(levels_.size());
  std::uint64_t c = chunk.index;
  // The changed leaf is rehashed as a chunk at its own counter c, as zero_chunk_cvs does for the
  // unchanged leaves.
  Hash value = hasher.chunk_cv(chunk.bytes, c);
  path.push_back({c, value});
  // path[j] is the node on level j above the tail chunk, so path.back() is the new root.
  for (std::size_t j = 0; j + 1 < levels_.size(); ++j) {
    const auto& level = levels_[j];
    const std::uint64_t sibling = c ^ 1;
    // An odd c is a right child; a node with no sibling, the last of an odd-width level, rises
    // unchanged, as collect_siblings expects.
    if (sibling < level.size()) {
      const Hash& left = c % 2 == 1 ? level[sibling] : value;
      const Hash& right = c % 2 == 1 ? value : level[sibling];
      // A two-node level sits right under the root.
      value = level.size() == 2 ? hasher.root_cv(left, right) : hasher.parent_cv(left, right);
    }
    c /= 2;
    path.push_back({c, value});
  }
  return path;
}

quarn::Result<PlainProof> TailAMerkleCache::build_proof(const HitGeometry& geometry, const ProofGpuData& hit,
                                                        std::span<const std::uint8_t> tail, std::uint64_t slot,
                                                        const ZeroMatrixMerkleCache& zero_b) const {
  // The A cache must match m and k, and the zero cache must describe B^T as n rows of k bytes.
  if (geometry.m != m_ || geometry.k != k_ || geometry.n != zero_b.rows() || geometry.k != zero_b.row_len()) {
    return quarn::Error::format("proof caches for A {}x{} and B^T {}x{} do not fit the shape m={} n={} k={}", m_, k_,
                                zero_b.rows(), zero_b.row_len(), geometry.m, geometry.n, geometry.k);
  }
  const SelectedRows selected = selected_indices(geometry, hit.row_start, hit.col_start);
  // Only the A rows are checked here; proof_for_rows checks the B^T rows.
  QUARN_TRY_VOID(check_rows(selected.a_rows, m_, "A"));

  // A bad slot or a short tail throws from tail_chunk rather than returning an error.
  const TailChunk chunk = tail_chunk(tail, slot);
  const TailPath path = updated_tail_path(tail, slot);
  MerkleProof merkle;
  merkle.leaf_indices = compute_leaf_indices_from_rows(selected.a_rows, k_);
  merkle.leaf_count = levels_.front().size();
  // The root is the one recomputed with the tail in place, not the cached zero root.
  merkle.root = path.back().value;
  merkle.leaves.resize(merkle.leaf_indices.size());
  // Opened leaves are zero chunks, except the one holding the tail, which gets the rebuilt bytes.
  for (std::size_t i = 0; i < merkle.leaf_indices.size(); ++i) {
    if (merkle.leaf_indices[i] == chunk.index) merkle.leaves[i] = chunk.bytes;
  }
  merkle.siblings = collect_siblings(merkle.leaf_indices, merkle.leaf_count, [&](std::size_t level, std::uint64_t pos) {
    // Nodes on the tail's path take their new values; every other sibling is unchanged from the
    // zero tree.
    return path[level].position == pos ? path[level].value : levels_[level][pos];
  });

  QUARN_TRY(auto bt, zero_b.proof_for_rows(selected.bt_rows));
  return PlainProof{m_, zero_b.rows(), k_, geometry.noise_rank, with_rows(std::move(merkle), selected.a_rows),
                    std::move(bt), std::nullopt};
}

quarn::Result<PlainProof> build_plain_proof(const HitGeometry& geometry, const ProofGpuData& hit,
                                            const ReadAMatrix& read_a, const ZeroMatrixMerkleCache* zero_b) {
  // A must fit in one in-memory buffer, so m * k is checked against SIZE_MAX before allocating.
  if (geometry.k != 0 && geometry.m > SIZE_MAX / geometry.k) {
    return quarn::Error::format("A of {}x{} bytes does not fit in memory", geometry.m, geometry.k);
  }
  std::vector<std::uint8_t> a(geometry.m * geometry.k);
  QUARN_TRY_VOID(read_a(a));
  const SelectedRows selected = selected_indices(geometry, hit.row_start, hit.col_start);
  QUARN_TRY(auto a_proof, build_matrix_proof_flat(a, geometry.m, geometry.k, geometry.job_key, selected.a_rows));

  // Without a cache the zero B's tree is built the same way the cache builds
  // it, which gives the same opening without an n*k buffer.
  std::optional<ZeroMatrixMerkleCache> own_cache;
  // A supplied cache must match B^T's shape; this runs before the fallback, so a mismatched cache
  // is an error and is not replaced.
  if (zero_b != nullptr && (zero_b->rows() != geometry.n || zero_b->row_len() != geometry.k)) {
    return quarn::Error::format("zero-B cache for {}x{} does not fit B^T of {}x{}", zero_b->rows(), zero_b->row_len(),
                                geometry.n, geometry.k);
  }
  if (zero_b == nullptr) {
    own_cache = ZeroMatrixMerkleCache::create(geometry.n, geometry.k, geometry.job_key);
    // own_cache lives until the function returns, so zero_b stays valid for the opening below.
    zero_b = &*own_cache;
  }
  QUARN_TRY(auto bt, zero_b->proof_for_rows(selected.bt_rows));
  return PlainProof{geometry.m, geometry.n, geometry.k, geometry.noise_rank, std::move(a_proof), std::move(bt),
                    std::nullopt};
}

}  // namespace zk_pow::gpu::proof
