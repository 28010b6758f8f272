/*
 * Checks and reads the matrix rows carried by a Merkle multileaf opening. The matrix is row-major
 * with row_len bytes per row, split into kChunkLen-byte chunks, one leaf per chunk.
 * check_leaves_cover_rows demands that the sorted leaf indices are exactly the chunks the listed
 * rows touch. check_zero_extension demands zeros in any leaf bytes past the matrix end.
 * opened_rows then copies the row bytes out of the leaves, relying on the coverage check having
 * passed.
 */
#include "opened_rows.hpp"

#include <algorithm>
#include <cstring>

namespace zk_pow::verify {
namespace {

using quarn_blake3::kChunkLen;

}  // namespace

quarn::Result<void> check_leaves_cover_rows(const MerkleProof& opening, std::span<const std::uint64_t> rows,
                                            std::uint64_t row_len) {
  const auto& indices = opening.leaf_indices;
  if (opening.leaves.size() != indices.size()) {
    return quarn::Error::format("{} leaves for {} leaf indices", opening.leaves.size(), indices.size());
  }
  // next walks the leaf indices in order. last holds the most recent chunk consumed, so a chunk
  // shared by two consecutive rows is expected only once.
  std::size_t next = 0;
  bool have_last = false;
  std::uint64_t last = 0;
  for (const std::uint64_t row : rows) {
    // The product is taken in 128 bits so that row*row_len cannot wrap. Example with row_len=1500:
    // row 1 spans bytes 1500..2999, which are chunks 1 and 2. Row 2 then starts in chunk 2, which
    // is skipped as shared, and expects chunks 3 and 4.
    const unsigned __int128 begin = static_cast<unsigned __int128>(row) * row_len;
    const auto first_chunk = static_cast<std::uint64_t>(begin / kChunkLen);
    const auto last_chunk = static_cast<std::uint64_t>((begin + row_len - 1) / kChunkLen);
    for (std::uint64_t chunk = first_chunk; chunk <= last_chunk; ++chunk) {
      // Since rows ascend strictly, only the previous row's last chunk can be shared.
      if (have_last && chunk <= last) continue;  // shared with the previous row
      // Matching position by position also rejects duplicated or out-of-order indices.
      if (next >= indices.size() || indices[next] != chunk) {
        return quarn::Error::format("the opened leaves are not the chunks of the listed rows (chunk {} expected)",
                                    chunk);
      }
      ++next;
      have_last = true;
      last = chunk;
    }
  }
  // Any indices left over belong to no listed row.
  if (next != indices.size()) {
    return quarn::Error::format("{} opened leaves lie outside the listed rows", indices.size() - next);
  }
  return quarn::ok();
}

quarn::Result<void> check_zero_extension(const MerkleProof& opening, std::uint64_t matrix_bytes) {
  for (std::size_t i = 0; i < opening.leaf_indices.size(); ++i) {
    const std::uint64_t start = opening.leaf_indices[i] * kChunkLen;
    // Leaves wholly inside the matrix need no check.
    if (start + kChunkLen <= matrix_bytes) continue;
    // Example with matrix_bytes=2500 and a leaf at 2048: 452 bytes lie inside, so bytes 452 onward
    // of the leaf must be zero.
    const std::size_t inside = matrix_bytes > start ? matrix_bytes - start : 0;
    const auto& leaf = opening.leaves[i];
    if (std::any_of(leaf.begin() + static_cast<std::ptrdiff_t>(inside), leaf.end(), [](auto b) { return b != 0; })) {
      return quarn::Error::format("leaf {} holds non-zero bytes past the end of the matrix", opening.leaf_indices[i]);
    }
  }
  return quarn::ok();
}

std::vector<std::int8_t> opened_rows(const MerkleProof& opening, std::span<const std::uint64_t> rows,
                                     std::uint64_t row_len) {
  // The output is filled row after row, in the order of rows.
  std::vector<std::int8_t> out(rows.size() * row_len);
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
  const auto& indices = opening.leaf_indices;
  for (const std::uint64_t row : rows) {
    std::uint64_t at = row * row_len;
    for (std::uint64_t left = row_len; left > 0;) {
      const std::uint64_t chunk = at / kChunkLen, offset = at % kChunkLen;
      // The binary search relies on the indices being sorted and containing the chunk, which
      // check_leaves_cover_rows guarantees.
      const auto leaf = std::lower_bound(indices.begin(), indices.end(), chunk) - indices.begin();
      // Each copy stops at whichever comes first, the end of the chunk or the end of the row.
      const std::uint64_t take = std::min<std::uint64_t>(left, kChunkLen - offset);
      std::memcpy(dst, opening.leaves[static_cast<std::size_t>(leaf)].data() + offset, take);
      dst += take;
      at += take;
      left -= take;
    }
  }
  return out;
}

}  // namespace zk_pow::verify
