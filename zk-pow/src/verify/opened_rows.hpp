#pragma once
// The rows a Merkle opening carries: that the leaves are exactly the rows'
// chunks, that bytes past the matrix are the zero extension, and the rows'
// bytes themselves.

#include <quarn/error.hpp>
#include <quarn_blake3/merkle.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace zk_pow::verify {

using quarn_blake3::merkle::MerkleProof;

// The leaf indices must be exactly the chunks that the rows of row_len bytes
// touch (rows strictly ascending), one leaf per index. Stops at the first
// difference, so a lying list costs no more than its own length.
quarn::Result<void> check_leaves_cover_rows(const MerkleProof& opening, std::span<const std::uint64_t> rows,
                                            std::uint64_t row_len);

// An opened leaf that reaches past the matrix's matrix_bytes must be zero there.
quarn::Result<void> check_zero_extension(const MerkleProof& opening, std::uint64_t matrix_bytes);

// The rows' bytes, row after row. Precondition: check_leaves_cover_rows passed.
std::vector<std::int8_t> opened_rows(const MerkleProof& opening, std::span<const std::uint64_t> rows,
                                     std::uint64_t row_len);

}  // namespace zk_pow::verify
